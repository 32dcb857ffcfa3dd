/*
 * Performs the page's HTTP requests natively with libcurl, limited to the application's own web
 * API. fetch checks the scope and starts a detached thread per request; run makes the transfer,
 * following redirects itself so that each new address passes in_http_scope first. Outcomes reach
 * the caller through `done`, as a response or a text to show. The mutex guards the pending
 * requests, the count of running threads and the closing flag, and the destructor waits for that
 * count to reach zero.
 */
#include "shell/http_fetch.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "config/links.hpp"
#include "config/policy.hpp"
#include "config/services.hpp"
#include "shell/updater/curl_library.hpp"

namespace quorella::shell {
namespace {

// 256 * 1,048,576 = 268,435,456 bytes, held in memory for each response.
constexpr std::size_t kMaxBody = 256u << 20;
constexpr int kMaxRedirects = 10;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct UrlParts {
  std::string scheme, host;
  long port = 0;
};

// Read with libcurl's own parser, so that the scope is checked on the URL as the transfer reads
// it; none without libcurl.
std::optional<UrlParts> parse_url(std::string_view url) {
  const updater::Curl* lib = updater::curl();
  CURLU* h = lib ? lib->url() : nullptr;
  if (!h) return std::nullopt;
  std::string text(url);
  std::optional<UrlParts> out;
  // With no flags, text without a scheme is an error rather than being completed by a guess.
  if (lib->url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (lib->url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib->url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib->url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{lower(scheme), lower(host), std::strtol(port, nullptr, 10)};
    }
    // These strings belong to libcurl and need its own free; those not reached by the chain above
    // are still null, which it accepts.
    lib->free(scheme);
    lib->free(host);
    lib->free(port);
  }
  lib->url_cleanup(h);
  return out;
}

bool is_loopback_name(const std::string& host) { return host == "localhost" || host == "127.0.0.1"; }

}  // namespace

// Scheme, host and port must all match an allowed origin; path and query are not compared. Without
// libcurl nothing parses, so every URL is out of scope.
bool in_http_scope(std::string_view url) {
  // Spaces and control characters are refused before parsing. The unsigned type matters: as
  // negative chars, UTF-8 bytes would also count as below 0x20.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto parts = parse_url(url);
  if (!parts) return false;
  std::string api = lower(config::api_host());
  if (parts->scheme == "https" && parts->port == 443 && !api.empty() &&
      (parts->host == api || parts->host == "www." + api)) {
    return true;
  }
  // The configured origin itself, and the local web API of development; on this computer
  // "localhost" and "127.0.0.1" name the same service.
  for (std::string_view origin : {config::kApiOrigin, config::kApiDevOrigin}) {
    auto allowed = parse_url(std::string(origin) + "/");
    if (allowed && parts->scheme == allowed->scheme && parts->port == allowed->port &&
        (parts->host == allowed->host || (is_loopback_name(parts->host) && is_loopback_name(allowed->host)))) {
      return true;
    }
  }
  return false;
}

std::string http_cancelled_text() { return "Solicitud cancelada."; }

std::string http_failure_text(int curl_code) {
  const std::string lead = "No pudimos completar la solicitud: ";
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return lead + "no hay conexión con el servidor. Revisa tu conexión a internet.";
    case CURLE_OPERATION_TIMEDOUT:
      return lead + "el servidor tardó demasiado en responder.";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return lead + "la conexión con el servidor se cortó.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return lead + "no se pudo establecer una conexión segura con el servidor.";
    case CURLE_OUT_OF_MEMORY:
      return lead + "falta memoria.";
    default:
      // libcurl's own texts are English; the number is enough to look the cause up.
      return lead + "error de red (código " + std::to_string(curl_code) + ").";
  }
}
std::string http_out_of_scope_text() { return "La aplicación no puede hacer solicitudes a esa dirección."; }

// Shared by the pending table and the worker thread. The flag is atomic because the transfer reads
// it without taking the mutex.
struct NativeHttp::Pending {
  std::atomic<bool> cancelled{false};
};

NativeHttp::NativeHttp() = default;

// Asks every transfer to stop, then waits for the threads, which use `this` to the end. Destroying
// the object from inside a `done` that run calls would wait for its own thread forever.
NativeHttp::~NativeHttp() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  for (auto& [id, p] : pending_) p->cancelled = true;
  idle_.wait(lock, [&] { return running_ == 0; });
}

// An out-of-scope request is answered at once on the calling thread; a started one gets its `done`
// on the worker thread.
void NativeHttp::fetch(HttpRequest request, Done done) {
  if (!in_http_scope(request.url)) {
    done(std::unexpected(http_out_of_scope_text()));
    return;
  }
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mutex_);
    if (closing_) {
      done(std::unexpected(http_cancelled_text()));
      return;
    }
    pending_.emplace(request.id, pending);
    // Counted before the thread exists, so the destructor cannot miss one that has yet to start.
    ++running_;
  }
  std::thread([this, pending, request = std::move(request), done = std::move(done)]() mutable {
    // Copied first, because the request is moved into run and the id is needed afterwards to find
    // the entry.
    std::string id = request.id;
    run(pending, std::move(request), std::move(done));
    std::lock_guard lock(mutex_);
    auto range = pending_.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
      // Requests may share an id, so the entry is recognised by its Pending object and not by the
      // id alone.
      if (it->second == pending) {
        pending_.erase(it);
        break;
      }
    }
    // Notified under the lock: the destructor cannot go on and destroy idle_ until this thread has
    // released the mutex.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

// Only sets the flag, on every request with this id. The transfer notices it in on_progress or
// between hops, and `done` then reports the cancellation; an unknown id does nothing.
void NativeHttp::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto range = pending_.equal_range(id);
  for (auto it = range.first; it != range.second; ++it) it->second->cancelled = true;
}

namespace {

struct Transfer {
  HttpResponse response;
  const std::atomic<bool>* cancelled = nullptr;
  bool too_big = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > kMaxBody) {
    t->too_big = true;
    // Returning fewer bytes than received makes libcurl abort with a write error; too_big lets run
    // give the real reason.
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Called once per header line. It must return n even for lines it ignores, such as the blank last
// one, or libcurl aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new status line: headers of an earlier answer (100, redirect) are dropped
    t->response.headers.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // "HTTP/1.1 404 Not Found" has its spaces at 8 and 12, leaving "Not Found"; a status line
    // without a reason gives an empty text.
    t->response.status_text = second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower(std::string(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Repeated headers are joined into one: "a" and then "b" under the same name become "a, b".
  // Names are already lowercase, so case does not split them.
  for (auto& [k, v] : t->response.headers) {
    if (k == name) {
      v += ", ";
      v += value;
      return n;
    }
  }
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

}  // namespace

void NativeHttp::run(std::shared_ptr<Pending> pending, HttpRequest request, Done done) {
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string url = request.url;
  std::optional<std::string> body = request.body;

  // One transfer per pass, each with a fresh Transfer, so the body and headers of a redirect never
  // mix with the final answer. Every return calls `done` exactly once.
  for (int hop = 0;; ++hop) {
    if (pending->cancelled) return done(std::unexpected(http_cancelled_text()));
    const updater::Curl* lib = updater::curl();
    if (!lib) return done(std::unexpected(std::string("No pudimos completar la solicitud: sin cliente HTTP.")));
    if (!in_http_scope(url)) return done(std::unexpected(http_out_of_scope_text()));

    CURL* curl = lib->easy_init();
    if (!curl) return done(std::unexpected(std::string("No pudimos completar la solicitud: sin cliente HTTP.")));
    Transfer t;
    t.cancelled = &pending->cancelled;
    // A name with nothing after the colon removes the header libcurl would add itself, here the
    // "Expect: 100-continue" of larger uploads.
    curl_slist* headers = lib->slist_append(nullptr, "Expect:");
    for (auto& [k, v] : request.headers) {
      std::string line = k + ": " + v;
      // For the same reason an empty value needs libcurl's "Name;" form, which sends the header
      // empty instead of removing it.
      if (v.empty()) line = k + ";";
      headers = lib->slist_append(headers, line.c_str());
    }
    lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which do not suit a process with several
    // threads.
    lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    lib->easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    lib->easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib->easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Progress is off by default, and on_progress, and with it cancellation, would never be
    // called.
    lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (method == "HEAD") {
      // A custom "HEAD" verb would leave libcurl waiting for a body that never comes.
      lib->easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      lib->easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body && method != "GET" && method != "HEAD") {
      // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
      // `body` must stay unchanged until easy_perform returns.
      lib->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      lib->easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }
    CURLcode rc = lib->easy_perform(curl);
    long status = 0;
    char* redirect = nullptr;
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    lib->easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
    // Copied before easy_cleanup, which frees the string that `redirect` points to.
    std::string next = redirect ? redirect : "";
    lib->easy_cleanup(curl);
    lib->slist_free_all(headers);

    // The order matters: cancelling and an oversized body also surface as libcurl errors, so they
    // are tested before the general failure text.
    if (rc == CURLE_ABORTED_BY_CALLBACK || pending->cancelled) return done(std::unexpected(http_cancelled_text()));
    if (t.too_big) return done(std::unexpected(std::string("No pudimos completar la solicitud: la respuesta es demasiado grande.")));
    if (rc != CURLE_OK) return done(std::unexpected(http_failure_text(rc)));
    bool redirected = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && !next.empty();
    // Any other status, 404 and 500 included, is a completed response and not a failure.
    if (!redirected) {
      t.response.status = status;
      t.response.url = url;
      return done(std::move(t.response));
    }
    // Hops count from 0, so ten redirects are followed and an eleventh ends here.
    if (hop >= kMaxRedirects) return done(std::unexpected(std::string("No pudimos completar la solicitud: demasiadas redirecciones.")));
    // A POST answered with 302 continues as a GET without its body; 307 and 308 repeat the method
    // and body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
    }
    url = next;
  }
}

}  // namespace quorella::shell
