// HTTP helpers shared by the backend and API servers: JSON answers, body parsing, CORS, and the
// server type both listen with (connection limits, request-head deadline, declared-size check,
// TCP_NODELAY).
#pragma once
#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorella_local {

using Json = nlohmann::ordered_json;

void send_json(httplib::Response& res, int status, const Json& body);
// The request body as a JSON value; nullopt when it is not valid JSON.
std::optional<nlohmann::json> parse_json(const httplib::Request& req);
// The token of an "Authorization: Bearer ..." header; empty when absent.
std::string bearer_token(const httplib::Request& req);
std::string url_encode(const std::string& s);
// Appends "key=value" (value URL-encoded) to a URL that may already carry a query.
std::string add_query(const std::string& url, const std::string& key, const std::string& value);

// How much one listening server lets clients hold.
struct ConnectionLimits {
  int max_connections = 256;  // connections served at once (one thread each)
  int per_client = 64;        // connections at once from one client address
  int idle_timeout_s = 5;     // wait for the next request on a kept-alive connection
  int head_timeout_s = 10;    // the whole request line and headers, from their first byte
  int read_timeout_s = 10;    // any single wait for body bytes
  int write_timeout_s = 30;   // any single wait to send
  uint64_t max_body = 8 * 1024 * 1024;  // larger declared (or sent) bodies are refused
  // A connection waiting this long for body bytes counts as stalled and may be dropped to make
  // room for a new one; connections between or inside request heads may always be dropped.
  int stall_ms = 2000;
};

// httplib's server with protection against slow and lying clients:
// - every connection gets its own thread up to `max_connections`;
// - a client address holds at most `per_client` connections; a new one beyond that (or beyond
//   `max_connections`) takes the place of the connection of that address (or any) that has waited
//   longest for a request head or stalled in its body; when none may be dropped it is answered
//   503 and closed;
// - a request head must arrive within `head_timeout_s`;
// - a declared Content-Length over `max_body` is answered 413 before any body byte is read, and
//   a body that grows past it (chunked, no length) ends the connection;
// - TCP_NODELAY on every connection (responses are written as head, then body).
class GuardedServer : public httplib::Server {
 public:
  // Writes the JSON error answered for `status` (413, 400) in this server's error shape.
  using ErrorWriter = std::function<void(const httplib::Request&, httplib::Response&, int status)>;

  GuardedServer();
  ~GuardedServer() override;

  // Before binding.
  void set_limits(const ConnectionLimits& limits);
  const ConnectionLimits& limits() const { return limits_; }
  void set_error_writer(ErrorWriter writer);
  // The handler run before routing (CORS preflights), after the size check.
  void set_front_handler(HandlerWithResponse handler);
  // A longer accept queue than httplib's; call after binding.
  void widen_backlog();

  // Stops listening and ends the connections that wait for a request. Idempotent.
  void stop();
  // Connections open now.
  size_t open_connections() const;

  // Inside a handler: the socket of the connection being served (-1 elsewhere).
  static int current_socket();
  // Inside a handler: ends the connection after this response (its body was not read).
  static void close_after_response(httplib::Response& res);

  struct Conn;
  struct Registry;

 private:
  bool process_and_close_socket(socket_t sock) override;
  HandlerResponse front(const httplib::Request& req, httplib::Response& res);
  // Answers (and returns true for) a request whose declared Content-Length is malformed or too big.
  bool refuse_declared_size(const httplib::Request& req, httplib::Response& res);

  ConnectionLimits limits_;
  ErrorWriter error_writer_;
  HandlerWithResponse front_handler_;
  std::shared_ptr<Registry> registry_;
};

// Answers preflights and adds CORS headers for the listed page origins, exposing `expose`.
void install_cors(GuardedServer& server, std::vector<std::string> origins, const std::string& expose);
// Writes the answer to a request whose handler threw, in the server's own error shape.
using FailureWriter = std::function<void(const httplib::Request&, httplib::Response&)>;
// Turns any escaped exception into a logged failure and an answer by `write` instead of a dropped
// connection; without a writer, a 500 in the auth and storage error shape.
void install_error_guard(httplib::Server& server, FailureWriter write = {});

}  // namespace quorella_local
