#include <gtest/gtest.h>

#include "config/policy.hpp"
#include "config/services.hpp"

namespace quorella::config {
namespace {

TEST(Policy, OriginHost) {
  EXPECT_EQ(origin_host("https://www.example.com"), "www.example.com");
  EXPECT_EQ(origin_host("http://localhost:3000"), "localhost");
  EXPECT_EQ(origin_host("https://user@example.com:8443/path"), "example.com");
  EXPECT_EQ(origin_host("example.com"), "");
}

TEST(Policy, ReleasePolicyListsTheDirectivesInOrder) {
  std::string host = api_host();
  std::string expected = "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self' data:; "
                         "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' quorella://localhost " +
                         std::string(kBackendOrigin) + " https://www." + host + " https://" + host;
  EXPECT_EQ(content_security_policy(false), expected);
  EXPECT_EQ(content_security_policy(true),
            expected + " http://localhost:3000 ws://localhost:1420 http://localhost:1420");
}

}  // namespace
}  // namespace quorella::config
