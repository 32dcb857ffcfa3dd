// A small fixed-size pool of worker threads running queued tasks in FIFO order.
//
// `submit` may be called from any thread. The destructor lets the queued tasks run, then joins
// the workers. A task that throws is caught and logged; the worker goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorella::audio {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t workers, std::string name = "quorella-tarea");
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void submit(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
  std::string name_;
};

}  // namespace quorella::audio
