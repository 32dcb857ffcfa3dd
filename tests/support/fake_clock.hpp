// A clock for tests: time moves only when the test moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "audio/pipeline/clock.hpp"

namespace quorella::test {

class FakeClock final : public audio::Clock {
 public:
  explicit FakeClock(std::uint64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}

  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  std::uint64_t wall_ms() const override { return wall_ms_.load() + static_cast<std::uint64_t>(ns_.load() / 1'000'000); }

  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  void set_wall_ms(std::uint64_t ms) { wall_ms_ = ms; }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
  std::atomic<std::uint64_t> wall_ms_;
};

// The system's clocks, with monotonic time running `factor` times faster than real time (so
// that a recording fed by a source just as fast behaves as a real one, only sooner).
class ScaledClock final : public audio::Clock {
 public:
  explicit ScaledClock(double factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}
  Instant now() const override {
    const auto real = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<std::chrono::nanoseconds>(real * factor_);
  }
  std::uint64_t wall_ms() const override { return audio::SystemClock().wall_ms(); }

 private:
  double factor_;
  Instant origin_;
};

}  // namespace quorella::test
