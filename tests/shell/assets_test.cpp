#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorella::shell {
extern const AssetTable kTestPageAssets;
namespace {

std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(QUORELLA_SOURCE_DIR) + "/tests/e2e/page/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, ServesEmbeddedFilesUnchanged) {
  for (const char* name : {"index.html", "bridge.js", "test.css"}) {
    auto asset = find_asset(kTestPageAssets, std::string("/") + name);
    ASSERT_TRUE(asset) << name;
    EXPECT_EQ(std::string(asset->data.begin(), asset->data.end()), source_file(name)) << name;
  }
}

TEST(Assets, RootQueryAndPageRoutesAnswerIndex) {
  for (const char* path : {"/", "", "/index.html?x=1", "/recordings", "/settings/account#top", "/%69ndex.html"}) {
    auto asset = find_asset(kTestPageAssets, path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->path, "index.html") << path;
    EXPECT_EQ(asset->content_type, "text/html; charset=utf-8");
  }
}

TEST(Assets, UnknownFilesAndEscapesAreNotFound) {
  for (const char* path : {"/missing.js", "/../index.html", "/a/../index.html", "/%2e%2e/index.html", "/%zz", "/bridge.js%00"}) {
    EXPECT_FALSE(find_asset(kTestPageAssets, path)) << path;
  }
}

// Every request of a file is served from one copy of it: a compressed file is decompressed on
// its first request only, a file stored as it is is read where the executable holds it.
TEST(Assets, RepeatedRequestsShareOneCopy) {
  for (std::size_t i = 0; i < kTestPageAssets.count; ++i) {
    const AssetEntry& entry = kTestPageAssets.entries[i];
    auto first = find_asset(kTestPageAssets, std::string("/") + entry.path);
    auto again = find_asset(kTestPageAssets, std::string("/") + entry.path);
    ASSERT_TRUE(first && again) << entry.path;
    EXPECT_EQ(first->data.data(), again->data.data()) << entry.path;
    EXPECT_EQ(first->data.size(), entry.size) << entry.path;
    if (entry.compressed == 0) {
      EXPECT_EQ(first->data.data(), kTestPageAssets.blob + entry.offset) << entry.path;
    }
  }
}

// A table made by hand: a file stored as it is, and a frame that does not decompress, which is
// refused on every request rather than served short.
TEST(Assets, StoredFilesAndBrokenFrames) {
  static const unsigned char blob[] = "PNG-bytes\x28\xb5\x2f\xfd-not-a-frame";
  static const AssetEntry entries[] = {{"a.png", 0, 0, 9}, {"b.js", 9, 17, 100}, {"index.html", 0, 0, 3}};
  const AssetTable table{entries, 3, blob};
  auto png = find_asset(table, "/a.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->data.data(), blob);
  EXPECT_EQ(std::string(png->data.begin(), png->data.end()), "PNG-bytes");
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_FALSE(find_asset(table, "/b.js"));
  EXPECT_FALSE(find_asset(table, "/b.js"));
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type_for("a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("assets/A.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("intro.mp4"), "video/mp4");
  EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace quorella::shell
