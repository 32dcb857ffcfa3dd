// How the capture threads wait between steps, injected so that tests run them on a fake clock
// without sleeping. The real pacer sleeps; a test pacer advances its fake clock instead.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quorella::audio {

class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SleepingPacer final : public Pacer {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

inline std::shared_ptr<Pacer> sleeping_pacer() { return std::make_shared<SleepingPacer>(); }

// Sleeps in steps of at most 100 ms until `duration` has passed or `stop` is set.
inline void sleep_until_stop(Pacer& pacer, const std::atomic<bool>& stop, std::chrono::milliseconds duration) {
  using namespace std::chrono_literals;
  while (duration > 0ms && !stop.load(std::memory_order_acquire)) {
    const auto step = duration < 100ms ? duration : 100ms;
    pacer.sleep_for(step);
    duration -= step;
  }
}

}  // namespace quorella::audio
