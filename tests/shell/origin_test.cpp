#include "shell/origin.hpp"

#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace quorella::shell {
namespace {

constexpr std::string_view kApp = "quorella://localhost";
constexpr std::string_view kDev = "http://localhost:1420";

TEST(SameOrigin, TableOfCases) {
  struct Case {
    std::string_view url;
    std::string_view origin;
    bool same;
  } cases[] = {
      // The origin itself, and with a path, a query or a fragment after it.
      {"quorella://localhost", kApp, true},
      {"quorella://localhost/", kApp, true},
      {"quorella://localhost/index.html", kApp, true},
      {"quorella://localhost/a/b?c=d#e", kApp, true},
      {"quorella://localhost?x=1", kApp, true},
      {"quorella://localhost#top", kApp, true},
      // Scheme and host without regard to case.
      {"QUORELLA://LocalHost/", kApp, true},
      {"HTTP://LOCALHOST:1420/", kDev, true},
      // Another scheme, host or port.
      {"http://localhost/", kApp, false},
      {"quorellas://localhost/", kApp, false},
      {"quorella://localhos/", kApp, false},
      {"quorella://localhost.evil/", kApp, false},
      {"quorella://localhost.evil.example", kApp, false},
      {"quorella://localhost./", kApp, false},
      {"quorella://localhost:8080/", kApp, false},
      {"quorella://127.0.0.1/", kApp, false},
      {"quorella://localhostx", kApp, false},
      {"quorella:/localhost/", kApp, false},
      {"https://localhost:1420/", kDev, false},
      {"http://localhost:14200/", kDev, false},
      {"http://localhost:142/", kDev, false},
      {"http://localhost/", kDev, false},
      {"http://127.0.0.1:1420/", kDev, false},
      {"http://localhost:1420.evil.example/", kDev, false},
      // Userinfo: the origin's text as a user name in front of another host, or in front of ours.
      {"quorella://localhost@evil.example/", kApp, false},
      {"http://localhost:1420@evil.example/", kDev, false},
      {"quorella://user@localhost/", kApp, false},
      {"quorella://localhost:@evil.example/", kApp, false},
      // A backslash is a path separator to some parsers and a host character to others.
      {"quorella://localhost\\@evil.example/", kApp, false},
      // Empty texts, and the origin inside a longer text.
      {"", kApp, false},
      {"quorella://localhost/", "", false},
      {"", "", false},
      {" quorella://localhost/", kApp, false},
      {"null", kApp, false},
      {"about:blank", kApp, false},
      {"https://evil.example/?quorella://localhost/", kApp, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.url, c.origin), c.same) << c.url << " ~ " << c.origin;
}

// The bridge and the window's navigation ask the same question: the app's origin always, the dev
// server's in development builds only, for page URLs and Origin headers alike.
TEST(SameOrigin, AppOriginAndDevelopmentServer) {
  struct Case {
    std::string_view url;
    bool release, development;
  } cases[] = {
      {"quorella://localhost", true, true},
      {"quorella://localhost/index.html", true, true},
      {"http://localhost:1420", false, true},
      {"http://localhost:1420/src/main.tsx", false, true},
      {"http://localhost:1420@evil.example/", false, false},
      {"http://localhost:3000/", false, false},
      {"https://evil.example/", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_app_origin(c.url, false), c.release) << c.url;
    EXPECT_EQ(from_app_origin(c.url, true), c.development) << c.url;
  }
}

}  // namespace
}  // namespace quorella::shell
