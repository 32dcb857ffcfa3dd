// HTTP requests that the page asks the native side to make (the page's API transport), with
// libcurl on a worker thread each. Only URLs inside the scope are fetched, on every redirect too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorella::shell {

// The scope: HTTPS on the web API's host with and without "www." (default port), the configured
// web API origin itself and http://localhost:3000, where "localhost" and "127.0.0.1" are alike.
bool in_http_scope(std::string_view url);

struct HttpRequest {
  std::string id;
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;
  std::string url;                                          // after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, repeated names joined
  std::string body;
};

std::string http_cancelled_text();
std::string http_out_of_scope_text();
// The page's text for a transfer that failed in libcurl (its CURLcode), in Spanish.
std::string http_failure_text(int curl_code);

// Thread-safe. The destructor cancels what is still running and waits for the workers.
class NativeHttp {
 public:
  using Done = std::function<void(std::expected<HttpResponse, std::string>)>;

  NativeHttp();
  ~NativeHttp();
  NativeHttp(const NativeHttp&) = delete;
  NativeHttp& operator=(const NativeHttp&) = delete;

  // Starts the request on a worker; `done` is called once, on that worker. A request outside the
  // scope is answered at once (on the caller's thread).
  void fetch(HttpRequest request, Done done);
  // Ends the pending request with that id ("Solicitud cancelada."); unknown ids are ignored.
  void cancel(std::string_view id);

 private:
  struct Pending;
  void run(std::shared_ptr<Pending> pending, HttpRequest request, Done done);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::multimap<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  std::size_t running_ = 0;
  bool closing_ = false;
};

}  // namespace quorella::shell
