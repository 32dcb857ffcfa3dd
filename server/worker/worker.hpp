// The generation worker: one thread that takes queued jobs oldest first and runs them through
// transcription and drafting. Jobs left "processing" by an earlier run are queued again at start.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.hpp"

namespace quorella_local {

class Worker {
 public:
  explicit Worker(Ctx& ctx) : ctx_(ctx) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start();
  void stop();
  // Tells the thread that a job was queued or cancelled (callable from any thread).
  void wake();
  // Runs one queued job if there is one (the thread's step; also used by tests). True if it ran.
  bool run_one();

 private:
  void loop();
  Ctx& ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorella_local
