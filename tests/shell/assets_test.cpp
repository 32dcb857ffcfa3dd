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
