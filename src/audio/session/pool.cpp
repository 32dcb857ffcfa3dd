/*
 * Runs queued tasks on threads that submit() starts on demand. One mutex guards the queue, the
 * idle count and the closing flag; workers wait on ready_ and run each task with the mutex
 * released, so a long task does not hold up submit().
 */
#include "audio/session/pool.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include "audio/capture/source.hpp"

namespace quorella::audio {

WorkerPool::WorkerPool(std::size_t workers, std::string name)
    : max_workers_(workers == 0 ? 1 : workers), name_(std::move(name)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Queued tasks that no waiting worker will take need a new worker, while there is room.
    if (tasks_.size() + 1 > idle_ && workers_.size() < max_workers_) {
      try {
        // The new thread blocks on mutex_ in work() until this block ends, by which time the task
        // is queued.
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (workers_.empty()) throw;  // nothing would ever run it
        // The started workers take it up in turn.
      }
    }
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

std::size_t WorkerPool::started() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::work() {
  set_thread_name(name_);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      --idle_;
      // The wait ended with an empty queue, so closing_ is set; while tasks remain, a closing pool
      // keeps running them.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[audio] una tarea terminó con un error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[audio] una tarea terminó con un error desconocido\n");
    }
  }
}

}  // namespace quorella::audio
