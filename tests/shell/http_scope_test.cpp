#include <gtest/gtest.h>

#include "config/policy.hpp"
#include "config/services.hpp"
#include "shell/http_fetch.hpp"

namespace quorella::shell {
namespace {

TEST(HttpScope, ApiHostsOverHttpsAndTheLocalApi) {
  std::string host = config::api_host();
  ASSERT_FALSE(host.empty());
  for (const std::string& ok : std::vector<std::string>{"https://" + host + "/api/me", "https://www." + host + "/api/actas?limit=50",
                         "https://" + host + ":443/x", "http://localhost:3000/api/me", "http://LOCALHOST:3000/",
                         "http://127.0.0.1:3000/api/me"}) {
    EXPECT_TRUE(in_http_scope(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>
       {"http://" + host + "/api/me", "https://" + host + ":8443/x", "https://evil.example/api/me",
        "https://" + host + ".evil.example/", "https://evil.example/" + host, "https://" + host + "@evil.example/",
        "http://localhost:3001/", "http://127.0.0.1:3001/", "http://127.0.0.2:3000/", "https://127.0.0.1:3000/",
        "http://localhost/", "ftp://" + host + "/",
        "file:///etc/passwd", "https://api." + host + "/", std::string(config::kBackendOrigin) + "/auth/v1/token",
        "not a url", "https://" + host + "/a b"}) {
    EXPECT_FALSE(in_http_scope(bad)) << bad;
  }
}

TEST(HttpScope, OutOfScopeIsAnsweredAtOnceWithoutANetworkCall) {
  NativeHttp http;
  std::optional<std::expected<HttpResponse, std::string>> got;
  http.fetch({"r1", "GET", "https://evil.example/", {}, std::nullopt}, [&](auto result) { got = std::move(result); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), http_out_of_scope_text());
}

}  // namespace
}  // namespace quorella::shell
