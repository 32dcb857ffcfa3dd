/*
 * Serves connections through httplib under its own accounting and deadlines, beside helpers for
 * JSON, tokens, URLs, CORS and escaped exceptions. An accepted socket becomes an ElasticPool job
 * running process_and_close_socket: Registry admits or refuses it, then a loop passes requests to
 * httplib through a GuardedStream. Conn is the shared state: the serving thread publishes its
 * phase and waiting time, and other threads read them to pick a connection to drop. Dropping only
 * shuts the socket down; the serving thread wakes, leaves the registry and closes it. Limits and
 * handlers belong before listening, since serving threads read them without a lock.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quorella_local {

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // The replace handler turns invalid UTF-8 in a string into the replacement character; the
  // default handler would throw here, while an answer is being built.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

std::optional<nlohmann::json> parse_json(const httplib::Request& req) {
  // With exceptions off, bad input, an empty body included, comes back as a discarded value. A
  // body of `null` is valid JSON and returns a null value, not nullopt.
  auto v = nlohmann::json::parse(req.body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string bearer_token(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  // The prefix is 7 characters, and the size test demands at least one more. Only these two
  // spellings match; "BEARER x" gives an empty token.
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0))
    return h.substr(7);
  return {};
}

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and would index
  // outside `hex`. Encoding goes byte by byte, so a space (0x20) becomes %20 and a two-byte UTF-8
  // letter C3 A9 becomes %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A fragment is cut off and not put back, because a query added after '#' would belong to the
// fragment. "/cb?x=1#top" with key "code" and value "a b" gives "/cb?x=1&code=a%20b". The key is
// appended as it is, so it must already be URL-safe.
std::string add_query(const std::string& url, const std::string& key, const std::string& value) {
  const size_t hash = url.find('#');
  std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + key + "=" + url_encode(value);
}

void install_cors(GuardedServer& server, std::vector<std::string> origins,
                  const std::string& expose) {
  // Shared ownership lets both handlers below use one list after this function has returned.
  auto allowed = std::make_shared<std::vector<std::string>>(std::move(origins));
  auto origin_ok = [allowed](const httplib::Request& req) {
    const std::string o = req.get_header_value("Origin");
    return !o.empty() && std::find(allowed->begin(), allowed->end(), o) != allowed->end();
  };
  // Uses the front handler slot, not httplib's pre-routing one, which the GuardedServer
  // constructor fills with the size check; setting that one here would replace the check. OPTIONS
  // requests end here with 204, and an unlisted origin simply gets no Allow headers, which makes
  // the browser refuse the call.
  server.set_front_handler([origin_ok](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 204;
    if (origin_ok(req)) {
      res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      std::string hdrs = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Headers",
                     hdrs.empty() ? "authorization, apikey, content-type, x-client-info" : hdrs);
      res.set_header("Access-Control-Max-Age", "600");
    }
    // Sent for unlisted origins too, so that a cache does not reuse one origin's answer for
    // another.
    res.set_header("Vary", "Origin");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler(
      [origin_ok, expose](const httplib::Request& req, httplib::Response& res) {
        // httplib's set_header adds a header rather than replacing it, so the has_header tests
        // keep a preflight answer, or a handler that set its own, from carrying duplicates.
        if (origin_ok(req) && !res.has_header("Access-Control-Allow-Origin")) {
          res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
          if (!expose.empty()) res.set_header("Access-Control-Expose-Headers", expose);
        }
        if (!res.has_header("Vary")) res.set_header("Vary", "Origin");
      });
}

void install_error_guard(httplib::Server& server, FailureWriter write) {
  if (!write) {
    write = [](const httplib::Request&, httplib::Response& res) {
      send_json(res, 500, Json{{"code", "unexpected_failure"}, {"message", "Internal server error"}});
    };
  }
  server.set_exception_handler(
      [write = std::move(write)](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        // Stays as it is for a thrown object that is not a std::exception. The text goes to stderr
        // only; `write` receives just the request and response, so it cannot pass the detail on to
        // the client.
        std::string what = "unknown error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::cerr << "[server] " << req.method << " " << req.path << " failed: " << what << "\n";
        write(req, res);
      });
}

// ---------------------------------------------------------------------------------------------
// GuardedServer

namespace {

// Monotonic milliseconds, so a change of the wall clock neither stretches nor cuts a deadline.
// Values are only meaningful relative to each other.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Builds the key for the per-client count. When the peer cannot be read the key is "?", so such
// connections share one count.
std::string peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // An IPv4 client on a dual-stack socket shows up as a mapped IPv6 address. Its last four bytes
    // are printed as plain IPv4, so the client has the same key whichever way it connected.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
      ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    else
      ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

void ip_and_port(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // On failure `ip` and `port` keep the values the caller gave them.
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// Waits for `events` on `fd`; false on timeout. Retries when a signal interrupts the wait.
bool wait_fd(int fd, short events, int timeout_ms) {
  // The end is fixed once, so repeated signals cannot extend the wait. A negative timeout counts
  // as 0, which still polls once.
  const int64_t until = steady_ms() + std::max(timeout_ms, 0);
  for (;;) {
    pollfd p{fd, events, 0};
    const int left = static_cast<int>(std::max<int64_t>(until - steady_ms(), 0));
    const int rc = ::poll(&p, 1, left);
    // A hangup or socket error also counts as ready; the recv or send that follows reports it.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Ends a connection whose request body may still be arriving: stops sending, then reads and
// drops what the client still sends (a client that writes its whole body before reading gets to
// read the answer; closing with unread data would reset the connection under it). Bounded in
// bytes and time, so a client that keeps sending cannot hold the thread.
void linger_close(int fd, int64_t total_ms = 10000, int64_t quiet_ms = 1000) {
  ::shutdown(fd, SHUT_WR);
  const int64_t until = steady_ms() + total_ms;
  size_t drained = 0;
  std::vector<char> buf(64 * 1024);
  // Stops at 64 MiB, at the total time, or after one quiet gap, whichever comes first. With the
  // defaults a silent client costs 1 second and a steadily sending one at most about 10.
  while (drained < (64u << 20)) {
    const int64_t left = until - steady_ms();
    if (left <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(std::min(left, quiet_ms)))) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// A thread per connection, made when no thread is free, up to `max` threads; when all are busy
// `on_full` is asked to free one.
class ElasticPool final : public httplib::TaskQueue {
 public:
  ElasticPool(size_t max, std::function<void()> on_full) : max_(max), on_full_(std::move(on_full)) {}
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    bool full = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      // `idle_` counts threads inside the wait, including one notified but not yet awake, whose
      // job is still in the queue, so the two numbers stay comparable. With 1 idle thread and 2
      // queued jobs a thread is added.
      if (jobs_.size() > idle_) {
        if (threads_.size() < max_)
          threads_.emplace_back([this] { work(); });
        else
          full = true;
      }
    }
    cv_.notify_one();
    // Called after the pool's lock is released, because the callback takes the registry's lock.
    // The job stays queued until the freed thread picks it up.
    if (full && on_full_) on_full_();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      // The destructor calls this again after an explicit shutdown; the second call finds no
      // threads and returns.
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    cv_.notify_all();
    // Joined without the lock, since a worker must take it to see `stopping_` and leave.
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard lock(mu_);
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Reached only when stopping with an empty queue, so jobs queued before the shutdown still
      // run.
      if (jobs_.empty()) return;  // stopping
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::function<void()> on_full_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// Owned jointly by the serving thread and the registry's list. The atomics are what other threads
// look at; `close_after`, `head_deadline` and `body_bytes` are touched by the serving thread
// alone.
struct GuardedServer::Conn {
  enum class Phase { idle, head, body };
  int fd = -1;
  std::string addr;
  std::atomic<Phase> phase{Phase::idle};
  std::atomic<int64_t> waiting_since{0};  // steady ms while waiting on the client; 0 otherwise
  std::atomic<bool> dropped{false};
  bool close_after = false;
  int64_t head_deadline = 0;
  uint64_t body_bytes = 0;
};

using Phase = GuardedServer::Conn::Phase;

// Counts and list change only under `mu`. A dropped connection leaves the counts at once but stays
// in `conns` until its thread calls leave(), so `conns` can be longer than `active`.
struct GuardedServer::Registry {
  std::mutex mu;
  std::list<std::shared_ptr<Conn>> conns;
  std::map<std::string, int> per_addr;
  size_t active = 0;  // registered and not dropped
  ConnectionLimits limits;

  // May `c` be dropped to make room? Waiting for (or inside) a request head, or stalled.
  bool droppable(const Conn& c, int64_t now) const {
    const int64_t since = c.waiting_since.load();
    // Zero means the thread is working, for instance in a handler, and must not be cut off. In the
    // body phase the wait must reach `stall_ms`: at 2000, a wait of 1999 ms is kept and one of
    // 2000 ms may go. Waits to send the answer fall under the same test.
    if (since == 0 || c.dropped) return false;
    return c.phase.load() != Phase::body || now - since >= limits.stall_ms;
  }

  // Lock held, and once per connection, as the counts go down here. Erasing at zero keeps the map
  // from growing with every address seen. The descriptor is shut down, not closed: its thread
  // still uses it, and a closed number could be reused for another socket.
  void drop(Conn& c) {
    c.dropped = true;
    if (--per_addr[c.addr] <= 0) per_addr.erase(c.addr);
    --active;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // Drops the droppable connection (of `addr`, or any) that has waited longest. Lock held.
  bool drop_oldest(const std::string* addr, int64_t now) {
    Conn* victim = nullptr;
    for (const auto& c : conns) {
      if (addr && c->addr != *addr) continue;
      if (!droppable(*c, now)) continue;
      if (!victim || c->waiting_since.load() < victim->waiting_since.load()) victim = c.get();
    }
    if (!victim) return false;
    drop(*victim);
    return true;
  }

  // The address limit comes first; making room there also lowers `active`, so the total check then
  // usually passes without a second drop. With `per_client` 64, the 65th connection of an address
  // replaces its longest-waiting one, or is refused if all 64 are busy.
  bool admit(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    const int64_t now = steady_ms();
    auto it = per_addr.find(c->addr);
    if (it != per_addr.end() && it->second >= limits.per_client && !drop_oldest(&c->addr, now))
      return false;
    if (active >= static_cast<size_t>(limits.max_connections) && !drop_oldest(nullptr, now))
      return false;
    conns.push_back(c);
    ++per_addr[c->addr];
    ++active;
    return true;
  }

  // A dropped connection was already taken out of the counts, so only the list entry goes.
  void leave(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.remove(c);
    if (!c->dropped) {
      if (--per_addr[c->addr] <= 0) per_addr.erase(c->addr);
      --active;
    }
  }

  void drop_one_waiting() {
    std::lock_guard lock(mu);
    drop_oldest(nullptr, steady_ms());
  }

  // Skips connections past their request head, so a request being handled can still finish and
  // answer.
  void drop_all_waiting() {
    std::lock_guard lock(mu);
    for (const auto& c : conns)
      if (!c->dropped && c->waiting_since.load() != 0 && c->phase.load() != Phase::body) drop(*c);
  }
};

namespace {

// Lets the static functions find the connection served by the current thread; null outside
// process_and_close_socket's request loop.
thread_local GuardedServer::Conn* tls_conn = nullptr;

// The socket as httplib reads and writes it, with this server's deadlines: reads during the
// request head end at the head's deadline, body reads end after the read timeout, and a body
// larger than allowed ends the connection.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int fd, GuardedServer::Conn& c, const ConnectionLimits& l)
      : fd_(fd), c_(c), l_(l), buf_(16 * 1024) {}

  bool is_readable() const override { return pos_ < len_ || wait(POLLIN, l_.read_timeout_s * 1000); }
  bool is_writable() const override { return wait(POLLOUT, l_.write_timeout_s * 1000); }

  ssize_t read(char* ptr, size_t size) override {
    // Buffered bytes are handed out before `failed_` is looked at, so data received before a
    // failure is not lost.
    if (pos_ < len_) return take(ptr, size);
    if (failed_) return -1;
    int64_t timeout = static_cast<int64_t>(l_.read_timeout_s) * 1000;
    if (c_.phase.load() == Phase::head) {
      // The deadline covers the whole head, not one read: a client sending a byte every second
      // still fails when `head_timeout_s` runs out. Body reads get the full read timeout each
      // time.
      const int64_t left = c_.head_deadline - steady_ms();
      if (left <= 0) return fail();
      timeout = std::min(timeout, left);
    }
    if (!wait(POLLIN, static_cast<int>(timeout))) return fail();
    ssize_t n;
    do n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // An orderly close returns 0 and an error -1, but both set the flag, which ends the
      // keep-alive loop.
      failed_ = true;
      return n < 0 ? -1 : 0;
    }
    if (c_.phase.load() == Phase::body) {
      // Counts bytes received in the body phase; those buffered along with the head are not
      // included. With the default 8388608 the connection ends once the count exceeds 8454144.
      c_.body_bytes += static_cast<uint64_t>(n);
      // Chunk framing and a pipelined request may add a little to a body of the allowed size.
      if (c_.body_bytes > l_.max_body + 64 * 1024) return fail();
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return take(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_ || !wait(POLLOUT, l_.write_timeout_s * 1000)) return fail();
    ssize_t n;
    // May send only part of the data; the count tells httplib where to continue. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE that would end the
    // process.
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail();
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  bool failed() const { return failed_; }
  bool has_buffered() const { return pos_ < len_; }
  // Waits for the first byte of the next request.
  bool wait_for_request(int timeout_ms) { return wait(POLLIN, timeout_ms); }

 private:
  ssize_t take(char* ptr, size_t size) {
    const size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t fail() {
    failed_ = true;
    return -1;
  }
  // Waiting on the client: meanwhile this connection may be dropped to make room for others.
  bool wait(short events, int timeout_ms) const {
    if (c_.dropped) return false;
    // Published before polling so that the registry can pick this connection; its shutdown then
    // wakes the poll. `dropped` is read again afterwards because that wake-up looks like
    // readiness.
    c_.waiting_since = steady_ms();
    const bool ok = wait_fd(fd_, events, timeout_ms);
    c_.waiting_since = 0;
    return ok && !c_.dropped;
  }

  int fd_;
  GuardedServer::Conn& c_;
  const ConnectionLimits& l_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool failed_ = false;
};

const char* reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The 19-digit cap keeps std::stoull from overflowing: nineteen nines are still below 2^64, while
// some 20-digit numbers are not. Signs, spaces and an empty string fail too.
bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 19 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

GuardedServer::GuardedServer() : registry_(std::make_shared<Registry>()) {
  error_writer_ = [](const httplib::Request&, httplib::Response& res, int status) {
    send_json(res, status, Json{{"code", status == 413 ? "request_too_large" : status == 503 ? "too_many_connections" : "bad_request"},
                                {"message", reason_of(status)}});
  };
  set_tcp_nodelay(true);
  set_limits(ConnectionLimits{});
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return front(req, res); });
  // A client that sends "Expect: 100-continue" is refused here before it transmits the body; any
  // status but 100 becomes the final answer.
  set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuse_declared_size(req, res) ? res.status : 100;
  });
  auto registry = registry_;
  new_task_queue = [this, registry] {
    // The 16 threads beyond the limit leave room to answer 503 to connections that are refused
    // while all admitted ones are busy.
    return new ElasticPool(static_cast<size_t>(limits_.max_connections) + 16,
                           [registry] { registry->drop_one_waiting(); });
  };
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::set_limits(const ConnectionLimits& limits) {
  limits_ = limits;
  {
    std::lock_guard lock(registry_->mu);
    // The registry has its own copy under its lock, because admission and dropping read it from
    // many threads.
    registry_->limits = limits;
  }
  set_keep_alive_timeout(limits.idle_timeout_s);
  set_read_timeout(limits.read_timeout_s);
  set_write_timeout(limits.write_timeout_s);
  set_payload_max_length(static_cast<size_t>(limits.max_body));
}

void GuardedServer::set_error_writer(ErrorWriter writer) { error_writer_ = std::move(writer); }
void GuardedServer::set_front_handler(HandlerWithResponse handler) { front_handler_ = std::move(handler); }

void GuardedServer::widen_backlog() {
  const socket_t s = svr_sock_;
  // Calling listen again on a listening socket only changes its queue length. Before binding there
  // is no socket and nothing happens.
  if (s != INVALID_SOCKET) ::listen(s, 512);
}

void GuardedServer::stop() {
  // Must come first: it invalidates the listening socket, so threads woken by the drop below leave
  // their loop.
  httplib::Server::stop();
  registry_->drop_all_waiting();
}

size_t GuardedServer::open_connections() const {
  std::lock_guard lock(registry_->mu);
  return registry_->active;
}

int GuardedServer::current_socket() { return tls_conn ? tls_conn->fd : -1; }

void GuardedServer::close_after_response(httplib::Response& res) {
  res.set_header("Connection", "close");
  // The header tells the client; the flag ends the loop and selects the lingering close, which
  // lets the client read the answer despite an unread body.
  if (tls_conn) tls_conn->close_after = true;
}

bool GuardedServer::refuse_declared_size(const httplib::Request& req, httplib::Response& res) {
  // Marks the end of the head: later reads use the body timeout and count towards the size limit.
  if (tls_conn) tls_conn->phase = Phase::body;
  const size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) return false;
  const std::string first = req.get_header_value("Content-Length");
  bool valid = all_digits(first);
  // Repeated lengths pass only if their text is identical, as differing ones leave the end of the
  // body unclear; "5" with "05" gets 400.
  for (size_t i = 1; valid && i < lengths; ++i) valid = req.get_header_value("Content-Length", i) == first;
  if (valid && std::stoull(first) <= limits_.max_body) return false;
  error_writer_(req, res, valid ? 413 : 400);
  // The unread body would otherwise be parsed as the next request on this connection.
  close_after_response(res);
  return true;
}

httplib::Server::HandlerResponse GuardedServer::front(const httplib::Request& req, httplib::Response& res) {
  // A lying or oversized declared length is answered before any body byte is read.
  if (refuse_declared_size(req, res)) return HandlerResponse::Handled;
  if (front_handler_) return front_handler_(req, res);
  return HandlerResponse::Unhandled;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<Conn>();
  c->fd = sock;
  c->addr = peer_address(sock);
  if (!registry_->admit(c)) {
    // No room: a short answer without reading the request.
    httplib::Request req;
    httplib::Response res;
    // The request is an empty object here, so an error writer cannot rely on its path or headers
    // for a 503.
    error_writer_(req, res, 503);
    std::string out = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " +
                      res.get_header_value("Content-Type") + "\r\nContent-Length: " +
                      std::to_string(res.body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + res.body;
    if (wait_fd(sock, POLLOUT, 1000)) (void)!::send(sock, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Much shorter bounds than the default, since this thread is needed for other connections.
    linger_close(sock, 1000, 200);
    ::close(sock);
    return false;
  }
  bool ret = true;
  {
    GuardedStream strm(sock, *c, limits_);
    GuardedServer::Conn* const outer = tls_conn;
    tls_conn = c.get();
    size_t left = keep_alive_max_count_;
    while (svr_sock_ != INVALID_SOCKET && left > 0 && !c->dropped) {
      c->phase = Phase::idle;
      // A pipelined request may already sit in the stream's buffer, where poll would not see it,
      // so the wait is skipped then.
      if (!strm.has_buffered() && !strm.wait_for_request(limits_.idle_timeout_s * 1000)) break;
      c->phase = Phase::head;
      c->head_deadline = steady_ms() + static_cast<int64_t>(limits_.head_timeout_s) * 1000;
      c->body_bytes = 0;
      bool closed = false;
      // On the last permitted request httplib is told to announce the close in its answer.
      ret = process_request(strm, left == 1, closed, nullptr);
      if (!ret || closed || strm.failed() || c->close_after) break;
      --left;
    }
    tls_conn = outer;
  }
  const bool linger = c->close_after && !c->dropped;
  // Before the close: once the descriptor is closed its number can be reused, and a registry that
  // still listed it could shut down a stranger's socket.
  registry_->leave(c);
  if (linger) linger_close(sock);
  else ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace quorella_local
