// A small pool of worker threads running queued tasks in FIFO order.
//
// The workers start lazily: none at construction, one more whenever a task is queued while every
// started worker is busy, up to `workers`. A program that never submits anything (or one short
// command) starts no thread, or one. `submit` may be called from any thread; it throws
// std::system_error only when no worker exists and none can be started (the task is then not
// queued). The destructor lets the queued tasks run, then joins the workers. A task that throws is
// caught and logged; the worker goes on.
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

  // Workers started so far.
  std::size_t started();

 private:
  void work();

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;  // workers waiting for a task
  bool closing_ = false;
  std::vector<std::thread> workers_;
  std::string name_;
};

}  // namespace quorella::audio
