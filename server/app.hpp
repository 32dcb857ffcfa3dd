// One running quorella-local: the backend server (auth + storage), the web server (API + pages)
// and the generation worker, sharing one data directory.
#pragma once
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/db.hpp"
#include "core/http.hpp"

namespace quorella_local {

class Worker;

class App {
 public:
  // Opens the data directory (creating it, the database and the signing secret as needed).
  // `clock` must outlive the App; null = the system clock. Throws std::runtime_error on failure.
  explicit App(Config cfg, const Clock* clock = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds both ports and starts serving and the worker. False with `error` set on failure.
  bool start(std::string& error);
  // Stops serving and the worker; waits for their threads. Idempotent.
  void stop();

  // Runs one queued job on the calling thread (tests run with Config::run_worker false).
  bool run_worker_once();

  int auth_port() const { return auth_port_; }
  // Connections open now on each port.
  size_t backend_connections() const { return backend_.open_connections(); }
  size_t web_connections() const { return web_.open_connections(); }
  int api_port() const { return api_port_; }
  Ctx& ctx() { return *ctx_; }

 private:
  SystemClock system_clock_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<Ctx> ctx_;
  GuardedServer backend_;
  GuardedServer web_;
  std::thread backend_thread_;
  std::thread web_thread_;
  std::unique_ptr<Worker> worker_;
  int auth_port_ = 0;
  int api_port_ = 0;
  bool started_ = false;
};

// Reads the signing secret of a data directory, creating it (mode 0600) on first use.
std::string load_or_create_secret(const std::filesystem::path& data_dir);
// Opens the database of a data directory (for the operator commands), making or adopting the
// directory first (storage/data_dir.hpp). Throws std::runtime_error for a folder that is not its own.
std::unique_ptr<Db> open_data_db(const std::filesystem::path& data_dir);

}  // namespace quorella_local
