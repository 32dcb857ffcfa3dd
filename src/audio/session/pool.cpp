#include "audio/session/pool.hpp"

#include <cstdio>
#include <exception>

#include "audio/capture/source.hpp"

namespace quorella::audio {

WorkerPool::WorkerPool(std::size_t workers, std::string name) : name_(std::move(name)) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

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
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::work() {
  set_thread_name(name_);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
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
