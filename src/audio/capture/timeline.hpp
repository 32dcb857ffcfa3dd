// Where a capture stream's samples sit in time, from the instants they were delivered at.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "audio/pipeline/clock.hpp"

namespace quorella::audio {

// Where a stream's samples sit in time, from the instants they were delivered at. A delivery
// comes some time after its samples were captured, and a burst of deliveries (PulseAudio drains
// every 100 ms) carries the samples of a while at one instant; so each delivery that brings the
// stream to `total` samples at `at` only says the stream started no later than at − total/rate.
// The earliest of those over the last few seconds (some delivery always comes soon after its
// samples) places every sample; windows of kWindow follow a device clock a little apart from ours.
class DeliveryTimeline {
 public:
  explicit DeliveryTimeline(std::uint32_t rate) : rate_(rate) {}
  void delivered(Clock::Instant at, std::uint64_t total) {
    if (rate_ == 0) return;
    if (!window_ || at - *window_ >= kWindow) {
      previous_ = current_;
      current_.reset();
      window_ = at;
    }
    const auto start = at - span(total);
    if (!current_ || start < *current_) current_ = start;
  }
  // The capture instant of the sample that ends at `position` (samples from the start), never
  // later than `latest`.
  Clock::Instant at(std::uint64_t position, Clock::Instant latest) const {
    auto start = current_;
    if (previous_ && (!start || *previous_ < *start)) start = previous_;
    if (!start) return latest;
    return std::min(latest, *start + span(position));
  }

 private:
  static constexpr std::chrono::seconds kWindow{2};
  std::chrono::nanoseconds span(std::uint64_t n) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(n / rate_ * 1'000'000'000 + n % rate_ * 1'000'000'000 / rate_));
  }
  std::uint32_t rate_;
  std::optional<Clock::Instant> window_, current_, previous_;
};

}  // namespace quorella::audio
