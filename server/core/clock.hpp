// Wall clock used for token lifetimes, link expiry and timestamps. Injected so tests can move time.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorella_local {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t now_ms() const = 0;
  int64_t now_s() const { return now_ms() / 1000; }
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A clock that starts at the system time and only moves when told to (thread-safe).
class ManualClock final : public Clock {
 public:
  ManualClock() : ms_(SystemClock{}.now_ms()) {}
  int64_t now_ms() const override { return ms_.load(); }
  void advance_ms(int64_t ms) { ms_ += ms; }

 private:
  std::atomic<int64_t> ms_;
};

}  // namespace quorella_local
