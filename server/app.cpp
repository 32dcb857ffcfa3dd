#include "app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "api/routes.hpp"
#include "auth/routes.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "pages/routes.hpp"
#include "storage/routes.hpp"
#include "worker/worker.hpp"

namespace quorella_local {

namespace fs = std::filesystem;

std::string load_or_create_secret(const fs::path& data_dir) {
  const fs::path file = data_dir / "jwt-secret";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string secret = random_token(48);
    const bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    ::fsync(fd);
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + file.string());
    return secret;
  }
  if (errno != EEXIST) throw std::runtime_error("cannot create " + file.string());
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(file.c_str(), 0600);
  std::ifstream in(file, std::ios::binary);
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.size() < 32) throw std::runtime_error(file.string() + " holds no usable secret");
  return secret;
}

std::unique_ptr<Db> open_data_db(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  ::chmod(data_dir.c_str(), 0700);
  return Db::open((data_dir / "quorella-local.sqlite3").string());
}

namespace {
std::string origin_of(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void tune(httplib::Server& s, size_t payload) {
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_payload_max_length(payload);
  s.set_keep_alive_timeout(5);
  s.set_read_timeout(30);
  s.set_write_timeout(30);
}
}  // namespace

App::App(Config cfg, const Clock* clock) {
  if (!init_crypto()) throw std::runtime_error("libsodium could not start");
  if (cfg.data_dir.empty()) throw std::runtime_error("a data directory is required (--data-dir)");
  if (cfg.releases_dir.empty()) cfg.releases_dir = cfg.data_dir / "releases";
  db_ = open_data_db(cfg.data_dir);
  fs::create_directories(cfg.data_dir / "objects");
  fs::create_directories(cfg.releases_dir);
  const std::string secret = load_or_create_secret(cfg.data_dir);
  ctx_.reset(new Ctx{std::move(cfg), clock ? *clock : system_clock_, *db_, secret,
                     hmac_sha256(secret, "storage-links"), [] {}});
}

App::~App() { stop(); }

bool App::start(std::string& error) {
  Config& cfg = ctx_->cfg;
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
  auth_port_ = ap;
  api_port_ = wp;
  if (cfg.public_url.empty()) cfg.public_url = origin_of(cfg.host, ap);
  if (cfg.site_url.empty()) cfg.site_url = origin_of(cfg.host, wp);
  while (!cfg.public_url.empty() && cfg.public_url.back() == '/') cfg.public_url.pop_back();
  while (!cfg.site_url.empty() && cfg.site_url.back() == '/') cfg.site_url.pop_back();

  std::vector<std::string> origins = {"quorella://localhost", "http://localhost:1420",
                                      "http://127.0.0.1:1420", cfg.site_url};
  origins.insert(origins.end(), cfg.cors_origins.begin(), cfg.cors_origins.end());

  tune(backend_, static_cast<size_t>(cfg.max_upload_bytes) + 1024 * 1024);
  install_cors(backend_, origins, "X-Supabase-Api-Version, x-sb-error-code, Content-Length");
  install_error_guard(backend_, false);
  add_auth_routes(backend_, *ctx_);
  add_storage_routes(backend_, *ctx_);

  tune(web_, 8 * 1024 * 1024);
  install_cors(web_, origins, "");
  install_error_guard(web_, true);
  add_api_routes(web_, *ctx_);
  add_page_routes(web_, *ctx_);

  worker_ = std::make_unique<Worker>(*ctx_);
  ctx_->wake_worker = [w = worker_.get()] { w->wake(); };
  if (cfg.run_worker) worker_->start();

  backend_thread_ = std::thread([this] { backend_.listen_after_bind(); });
  web_thread_ = std::thread([this] { web_.listen_after_bind(); });
  // A server stopped before its loop runs would never stop: wait until both loops run.
  while (!backend_.is_running() || !web_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  started_ = true;
  return true;
}

bool App::run_worker_once() { return worker_ && worker_->run_one(); }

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
