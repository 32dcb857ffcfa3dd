#include <gtest/gtest.h>

#include "shell/deep_links.hpp"
#include "shell/opener.hpp"

namespace quorella::shell {
namespace {

TEST(DeepLinks, OnlyTheAppSchemeCounts) {
  EXPECT_TRUE(is_deep_link("quorella-desktop://auth/callback?code=abc"));
  EXPECT_TRUE(is_deep_link("Quorella-Desktop://auth/callback"));
  EXPECT_FALSE(is_deep_link("quorella-desktopx://auth"));
  EXPECT_FALSE(is_deep_link("https://quorella.example/"));
  EXPECT_FALSE(is_deep_link("file:///etc/passwd"));
  EXPECT_FALSE(is_deep_link("quorella-desktop"));
  EXPECT_FALSE(is_deep_link("quorella-desktop:"));
  EXPECT_FALSE(is_deep_link("QUORELLA-DESKTOP:"));
  EXPECT_TRUE(is_deep_link("quorella-desktop:x"));
}

TEST(DeepLinks, StartLinksAndKeptLinks) {
  DeepLinks links;
  EXPECT_FALSE(links.start());
  links.set_start({"quorella-desktop://auth/callback?code=1", "/tmp/file"});
  ASSERT_TRUE(links.start());
  EXPECT_EQ(*links.start(), std::vector<std::string>{"quorella-desktop://auth/callback?code=1"});

  // Before the page listens, links are kept in order; listening hands them over once.
  EXPECT_TRUE(links.arrive("quorella-desktop://a").empty());
  EXPECT_TRUE(links.arrive("https://not-a-link").empty());
  EXPECT_TRUE(links.arrive("quorella-desktop://b").empty());
  EXPECT_EQ(links.listen(), (std::vector<std::string>{"quorella-desktop://a", "quorella-desktop://b"}));
  EXPECT_TRUE(links.listen().empty());
  EXPECT_EQ(links.arrive("quorella-desktop://c"), std::vector<std::string>{"quorella-desktop://c"});

  // A reloaded page must listen again; links meanwhile are kept for it.
  links.page_reset();
  EXPECT_TRUE(links.arrive("quorella-desktop://d").empty());
  EXPECT_EQ(links.listen(), std::vector<std::string>{"quorella-desktop://d"});
}

TEST(DeepLinks, KeepsABoundedNumber) {
  DeepLinks links;
  for (std::size_t i = 0; i < DeepLinks::kMaxKept + 10; ++i) links.arrive("quorella-desktop://x/" + std::to_string(i));
  auto kept = links.listen();
  ASSERT_EQ(kept.size(), DeepLinks::kMaxKept);
  EXPECT_EQ(kept.back(), "quorella-desktop://x/" + std::to_string(DeepLinks::kMaxKept + 9));

  // Start links are bounded the same way (the newest kept).
  std::vector<std::string> many;
  for (std::size_t i = 0; i < DeepLinks::kMaxKept * 4; ++i) many.push_back("quorella-desktop://s/" + std::to_string(i));
  DeepLinks started;
  started.set_start(many);
  ASSERT_TRUE(started.start());
  ASSERT_EQ(started.start()->size(), DeepLinks::kMaxKept);
  EXPECT_EQ(started.start()->back(), many.back());
}

TEST(Opener, OpensOnlyWebMailAndPhoneTargets) {
  for (const char* ok : {"https://quorella.example/actas/12", "http://localhost:3000/dashboard", "mailto:ayuda@quorella.example",
                         "tel:600000000", "https://www.quorella.example/terminos"}) {
    EXPECT_TRUE(openable(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "https:///x", "ftp://example.com/a",
                          "quorella-desktop://auth", "mailto:", "tel:+34600000000", "HTTPS://example.com", " https://example.com",
                          "https://example.com/\nx", "data:text/html,x", "/usr/bin/xterm"}) {
    EXPECT_FALSE(openable(bad)) << bad;
  }
  // Long links are judged without deep recursion: a 40 KB link used to overflow the stack.
  EXPECT_FALSE(openable("https://example.com/" + std::string(40 * 1024, 'a')));
  EXPECT_FALSE(openable("https://" + std::string(1 << 20, 'a')));
  EXPECT_TRUE(openable("https://example.com/" + std::string(kMaxOpenableLength - 20, 'a')));
  EXPECT_FALSE(openable("https://example.com/" + std::string(kMaxOpenableLength - 19, 'a')));
  // The shortest targets: a word character and one more character.
  EXPECT_TRUE(openable("https://ab"));
  EXPECT_FALSE(openable("https://a"));
  EXPECT_FALSE(openable("https://-x"));
}

}  // namespace
}  // namespace quorella::shell
