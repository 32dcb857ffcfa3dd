// The worker pool: workers start only as queued tasks need them, up to the limit; tasks run in
// order; a task that throws leaves its worker running; the destructor runs what is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audio/session/pool.hpp"

namespace quorella::audio {
namespace {

using namespace std::chrono_literals;

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Tasks that hold their worker until released, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool open = false;

  void hold() {
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --running;
  }
  // Waits until `n` tasks hold (false after a long guard, so that a fault fails instead of hanging).
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return running == n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(WorkerPool, StartsWorkersOnlyWhenQueuedTasksNeedThemUpToTheLimit) {
  const std::size_t before = threads_of_this_process();
  Gate gate;
  bool fifth = false;
  {
    WorkerPool pool(4);
    EXPECT_EQ(pool.started(), 0u);
    EXPECT_EQ(threads_of_this_process(), before) << "a pool that was given nothing starts no thread";

    pool.submit([&] { gate.hold(); });
    ASSERT_TRUE(gate.wait_running(1));
    EXPECT_EQ(pool.started(), 1u);

    // Three more while the first is busy: each gets a worker of its own, all four run at once.
    for (int i = 0; i < 3; ++i) pool.submit([&] { gate.hold(); });
    ASSERT_TRUE(gate.wait_running(4)) << "only " << gate.running << " tasks ran at once";
    EXPECT_EQ(pool.started(), 4u);
    EXPECT_EQ(threads_of_this_process(), before + 4);

    // A fifth waits for a worker instead of starting one past the limit.
    pool.submit([&] {
      std::lock_guard lock(gate.mutex);
      fifth = true;
    });
    EXPECT_EQ(pool.started(), 4u);
    gate.release();
  }  // the destructor runs what is queued, then joins
  EXPECT_TRUE(fifth);
  EXPECT_EQ(threads_of_this_process(), before);
}

TEST(WorkerPool, RunsTasksInOrderAndGoesOnAfterOneThrows) {
  std::vector<int> ran;
  {
    WorkerPool pool(1);
    pool.submit([&] { ran.push_back(1); });
    pool.submit([&] {
      ran.push_back(2);
      throw std::runtime_error("falla a propósito");
    });
    pool.submit([] { throw 42; });
    pool.submit([&] { ran.push_back(3); });
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quorella::audio
