// The mix of one application's playback streams into one time line (the system source's).
//
// Each stream is a lane: its samples are added into the line one after the other from where the
// lane started, so a stream is never shifted against itself while it delivers. The line is
// handed out as far as every lane that delivered in the last 300 ms has filled it (a lane more
// than 500 ms behind the furthest stops holding the others back). When no lane delivers (the
// application paused its streams, or has none), the line goes on with silence at the clock's
// pace, 300 ms behind the last sample, so a stream that plays again is placed where it belongs
// in time and the mixer never sees the application's audio move against the microphone. A lane
// that fell behind the handed-out line continues at its end; a new lane, or one that paused for
// 300 ms or more, is placed so that its block ends at the newest instant on the line (the
// furthest sample while others deliver, else the clock running on from it).
//
// Single-threaded: owned by the application source's thread. Samples are mono floats at `rate`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "audio/pipeline/clock.hpp"

namespace quorella::audio {

class StreamBus {
 public:
  using Instant = Clock::Instant;
  static constexpr std::chrono::milliseconds kLive{300};
  static constexpr std::chrono::milliseconds kMaxSpread{500};

  explicit StreamBus(std::uint32_t rate) : rate_(rate) {}

  // Adds `samples` of lane `lane` (created on its first block), delivered at `now`. An empty
  // block opens a lane that is waited for from `now` on (a capture that just started).
  void push(std::uint32_t lane, std::span<const float> samples, Instant now);
  // Forgets a lane; what it delivered stays in the line.
  void remove(std::uint32_t lane);

  struct Block {
    std::vector<float> samples;  // the line from where the previous block ended
    std::size_t behind = 0;      // samples already in the line after this block
  };
  // The part of the line that is ready at `now` (may be empty).
  Block take(Instant now);
  // Everything in the line, up to the furthest sample (at the end of a recording).
  Block flush();

  std::size_t lanes() const { return lanes_.size(); }

 private:
  struct Lane {
    std::int64_t position = 0;  // where its next sample goes
    Instant last{};
  };
  std::int64_t samples_in(std::chrono::nanoseconds d) const;
  Block cut(std::int64_t ready);

  std::uint32_t rate_;
  std::map<std::uint32_t, Lane> lanes_;
  std::vector<float> line_;     // the line from position `out_` on
  std::int64_t out_ = 0;        // position of line_[0]: everything before it was handed out
  std::int64_t front_ = 0;      // the furthest position any lane reached
  std::optional<Instant> front_at_;  // when the front last moved
};

}  // namespace quorella::audio
