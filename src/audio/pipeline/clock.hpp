// The time source of the engine, injected so that timing logic runs on a fake clock in tests.
//
// `now` is a monotonic instant (never goes back; used for periods, timeouts and the mixer);
// `wall_ms` is wall-clock time in milliseconds since the Unix epoch (0 before the epoch; used
// for identifiers and `startedAtMs`). Implementations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace quorella::audio {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual std::uint64_t wall_ms() const = 0;
};

// The system's clocks.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t wall_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
};

inline std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace quorella::audio
