/*
 * Builds the application and controls its life. The constructor prepares the data directory,
 * database, signing secret and shared Ctx; start binds two ports, wires their routes and launches
 * the worker and server threads; stop ends them in reverse. One server carries the auth and
 * storage routes, the other the web API and pages. Both servers and the worker share the Ctx, so
 * its URLs and wake_worker are set before the threads begin.
 */
#include "app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "api/errors.hpp"
#include "api/routes.hpp"
#include "auth/routes.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "pages/routes.hpp"
#include "storage/data_dir.hpp"
#include "storage/routes.hpp"
#include "worker/worker.hpp"

namespace quorella_local {

namespace fs = std::filesystem;

std::string load_or_create_secret(const fs::path& data_dir) {
  const fs::path file = data_dir / "jwt-secret";
  // O_EXCL makes creation all or nothing: of two processes starting together, one creates the file
  // and the other gets EEXIST and goes on to read it. The mode is private from the first moment.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string secret = random_token(48);
    const bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    ::fsync(fd);
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + file.string());
    return secret;
  }
  // Relies on errno from open, so no other call may come in between. An existing file is the
  // normal case on later starts.
  if (errno != EEXIST) throw std::runtime_error("cannot create " + file.string());
  struct stat st {};
  // Removes group and other access from an existing file: 0644 & 077 is 044, not zero, so the mode
  // becomes 0600.
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(file.c_str(), 0600);
  std::ifstream in(file, std::ios::binary);
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  // Counted after trailing line breaks are removed, so a file written by hand needs 32 bytes of
  // actual secret.
  if (secret.size() < 32) throw std::runtime_error(file.string() + " holds no usable secret");
  return secret;
}

// The order matters: the directory has to exist before the file is created in it, and the file is
// created before the database opens it.
std::unique_ptr<Db> open_data_db(const fs::path& data_dir) {
  prepare_data_dir(data_dir);
  precreate_private_file(data_dir / kDatabaseFile);
  return Db::open((data_dir / kDatabaseFile).string());
}

namespace {
std::string origin_of(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Both servers take the same connection limits and timeouts from the config; only the largest body
// differs.
void tune(GuardedServer& s, const Config& cfg, uint64_t max_body) {
  ConnectionLimits l;
  l.max_connections = cfg.max_connections;
  l.per_client = cfg.connections_per_client;
  l.head_timeout_s = cfg.head_timeout_s;
  l.read_timeout_s = cfg.read_timeout_s;
  l.max_body = max_body;
  s.set_limits(l);
}

// Errors the connection guard answers itself, in each port's error shape.
void backend_errors(const httplib::Request& req, httplib::Response& res, int status) {
  // This port serves two APIs whose clients expect different error members, so the path picks the
  // shape.
  if (req.path.starts_with("/storage/")) {
    // Storage's shape; the real status rides in statusCode.
    send_json(res, status,
              status == 413 ? Json{{"statusCode", "413"}, {"code", "EntityTooLarge"}, {"error", "Payload too large"},
                                   {"message", "The object exceeded the maximum allowed size"}}
                            : Json{{"statusCode", std::to_string(status)}, {"code", "InvalidRequest"},
                                   {"error", "Bad Request"}, {"message", "Invalid Content-Length"}});
    return;
  }
  res.set_header("X-Supabase-Api-Version", "2024-01-01");
  send_json(res, status,
            status == 413   ? Json{{"code", "request_too_large"}, {"message", "Request entity too large"}}
            : status == 503 ? Json{{"code", "too_many_connections"},
                                   {"message", "Too many connections from this address; try again in a moment"}}
                            : Json{{"code", "bad_request"}, {"message", "Invalid Content-Length"}});
}

// The web API's one shape: {"error": text, "code": stable code} (api/errors.hpp).
void web_errors(const httplib::Request&, httplib::Response& res, int status) { api_status_error(res, status); }
}  // namespace

// The steps depend on each other: crypto is started before a secret may be generated, the
// directories exist before files go into them, and cfg is moved into Ctx last, after its paths
// have been used. A failure throws, so an App that exists has its database and secret ready.
App::App(Config cfg, const Clock* clock) {
  if (!init_crypto()) throw std::runtime_error("libsodium could not start");
  if (cfg.data_dir.empty()) throw std::runtime_error("a data directory is required (--data-dir)");
  if (cfg.releases_dir.empty()) cfg.releases_dir = cfg.data_dir / "releases";
  db_ = open_data_db(cfg.data_dir);
  for (const char* sub : {"objects", "outbox", "work"})
    if (!make_private_dirs(cfg.data_dir, cfg.data_dir / sub))
      throw std::runtime_error("cannot create " + (cfg.data_dir / sub).string());
  if (!make_private_dirs(cfg.data_dir, cfg.releases_dir)) fs::create_directories(cfg.releases_dir);
  const std::string secret = load_or_create_secret(cfg.data_dir);
  // A null `clock` selects the system clock. The key for storage links is derived from the secret
  // under its own label, so it differs from the secret but changes with it. wake_worker does
  // nothing until start replaces it.
  ctx_.reset(new Ctx{std::move(cfg), clock ? *clock : system_clock_, *db_, secret,
                     hmac_sha256(secret, "storage-links"), [] {}});
}

App::~App() { stop(); }

bool App::start(std::string& error) {
  Config& cfg = ctx_->cfg;
  // Port 0 asks the system for a free port, and the number it chose is returned. Binding both
  // ports before anything else lets a port conflict be reported before routes or threads exist.
  const int ap = cfg.auth_port == 0 ? backend_.bind_to_any_port(cfg.host)
                                    : (backend_.bind_to_port(cfg.host, cfg.auth_port) ? cfg.auth_port : -1);
  if (ap < 0) {
    error = "cannot listen on " + origin_of(cfg.host, cfg.auth_port) + " (port in use?)";
    return false;
  }
  const int wp = cfg.api_port == 0 ? web_.bind_to_any_port(cfg.host)
                                   : (web_.bind_to_port(cfg.host, cfg.api_port) ? cfg.api_port : -1);
  if (wp < 0) {
    error = "cannot listen on " + origin_of(cfg.host, cfg.api_port) + " (port in use?)";
    backend_.stop();
    return false;
  }
  backend_.widen_backlog();
  web_.widen_backlog();
  auth_port_ = ap;
  api_port_ = wp;
  if (cfg.public_url.empty()) cfg.public_url = origin_of(cfg.host, ap);
  if (cfg.site_url.empty()) cfg.site_url = origin_of(cfg.host, wp);
  while (!cfg.public_url.empty() && cfg.public_url.back() == '/') cfg.public_url.pop_back();
  while (!cfg.site_url.empty() && cfg.site_url.back() == '/') cfg.site_url.pop_back();

  // site_url is added after its slashes are gone, since browsers send an Origin without one.
  std::vector<std::string> origins = {"quorella://localhost", "http://localhost:1420",
                                      "http://127.0.0.1:1420", cfg.site_url};
  origins.insert(origins.end(), cfg.cors_origins.begin(), cfg.cors_origins.end());

  // Uploads may carry multipart framing around an object of the largest allowed size.
  tune(backend_, cfg, static_cast<uint64_t>(cfg.max_upload_bytes) + 1024 * 1024);
  backend_.set_error_writer(backend_errors);
  install_cors(backend_, origins, "X-Supabase-Api-Version, x-sb-error-code, Content-Length");
  install_error_guard(backend_);
  add_auth_routes(backend_, *ctx_);
  add_storage_routes(backend_, *ctx_);

  // Minutes of 1,048,576 code points take at most 4 MiB as plain UTF-8, which fits in these 8 MiB.
  tune(web_, cfg, 8 * 1024 * 1024);
  web_.set_error_writer(web_errors);
  install_cors(web_, origins, "");
  install_api_errors(web_);
  add_api_routes(web_, *ctx_);
  add_page_routes(web_, *ctx_);

  // The worker is created even when run_worker is off, so that run_worker_once can drive it by
  // hand. The callback is set before the server threads start, because handlers call it from those
  // threads.
  worker_ = std::make_unique<Worker>(*ctx_);
  ctx_->wake_worker = [w = worker_.get()] { w->wake(); };
  if (cfg.run_worker) worker_->start();

  backend_thread_ = std::thread([this] { backend_.listen_after_bind(); });
  web_thread_ = std::thread([this] { web_.listen_after_bind(); });
  // A server stopped before its loop runs would never stop: wait until both loops run.
  while (!backend_.is_running() || !web_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set only when both loops run, so after a failed start stop() returns at once.
  started_ = true;
  return true;
}

// Gives false before start, when there is no worker yet.
bool App::run_worker_once() { return worker_ && worker_->run_one(); }

// May be called repeatedly, as the destructor calls it too. The server threads are joined before
// the worker stops, since a handler may still wake it; only then is the callback, which holds a
// raw pointer to the worker, replaced by one that does nothing.
void App::stop() {
  if (!started_) return;
  started_ = false;
  backend_.stop();
  web_.stop();
  if (backend_thread_.joinable()) backend_thread_.join();
  if (web_thread_.joinable()) web_thread_.join();
  if (worker_) worker_->stop();
  ctx_->wake_worker = [] {};
}

}  // namespace quorella_local
