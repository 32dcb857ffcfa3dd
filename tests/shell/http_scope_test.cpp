#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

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

// True when nothing on this computer listens on 127.0.0.1:port (we could bind it ourselves).
bool port_is_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

TEST(HttpFetch, AFailedConnectionIsToldInSpanish) {
  // The local web API's port with nobody behind it: libcurl's English text must not reach the page.
  if (!port_is_free(3000)) GTEST_SKIP() << "something listens on 127.0.0.1:3000";
  NativeHttp http;
  std::promise<std::expected<HttpResponse, std::string>> answer;
  http.fetch({"r1", "GET", "http://127.0.0.1:3000/api/me", {}, std::nullopt},
             [&](auto result) { answer.set_value(std::move(result)); });
  auto got = answer.get_future().get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "No pudimos completar la solicitud: no hay conexión con el servidor. Revisa tu conexión a internet.");
}

}  // namespace
}  // namespace quorella::shell
