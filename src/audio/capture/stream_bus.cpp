/*
 * Mixes blocks from several streams by adding them into one buffer addressed by absolute sample
 * positions. push() places a block and moves the front, while take() decides how far the line is
 * ready and flush() goes to the front; both hand out through cut(), which advances out_. Nothing
 * is ever written before out_, since those samples have already left.
 */
#include "audio/capture/stream_bus.hpp"

#include <algorithm>

namespace quorella::audio {

std::int64_t StreamBus::samples_in(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return 0;
  // Whole microseconds keep the product far from overflowing; 300 ms at 48000 gives 300000 * 48000
  // / 1000000 = 14400 samples.
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count() * rate_ / 1'000'000;
}

void StreamBus::push(std::uint32_t id, std::span<const float> samples, Instant now) {
  const auto n = static_cast<std::int64_t>(samples.size());
  auto [it, added] = lanes_.try_emplace(id);
  Lane& lane = it->second;
  if (added || now - lane.last >= kLive) {
    // A new lane, or one that paused: the block just delivered ends at the newest instant on
    // the line, the furthest sample while others deliver, else the clock running on from it.
    std::int64_t now_position = out_;
    if (front_at_) {
      const bool others_live = std::any_of(lanes_.begin(), lanes_.end(), [&](const auto& l) {
        return l.first != id && now - l.second.last < kLive;
      });
      now_position = others_live ? front_ : front_ + samples_in(now - *front_at_);
    }
    // For a first block of 480 samples on a fresh line this is 0 - 480 = -480, which the clamp
    // below raises to 0.
    lane.position = now_position - n;
  }
  lane.position = std::max(lane.position, out_);
  lane.last = now;
  if (n == 0) return;
  const auto offset = static_cast<std::size_t>(lane.position - out_);
  if (line_.size() < offset + samples.size()) line_.resize(offset + samples.size(), 0.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) line_[offset + i] += samples[i];
  lane.position += n;
  if (lane.position > front_ || !front_at_) {
    front_ = std::max(front_, lane.position);
    front_at_ = now;
  }
}

void StreamBus::remove(std::uint32_t id) { lanes_.erase(id); }

StreamBus::Block StreamBus::take(Instant now) {
  std::optional<std::int64_t> waiting;  // the least position of the lanes that deliver
  for (const auto& [id, lane] : lanes_) {
    if (now - lane.last >= kLive) continue;
    waiting = std::min(waiting.value_or(lane.position), lane.position);
  }
  std::int64_t ready = out_;
  if (waiting) {
    // At 48000 the spread is 24000 samples: with the front at 48000 and the slowest live lane at
    // 10000, the line is ready up to 24000, and that lane's next block is clamped forward to
    // there.
    ready = std::max(*waiting, front_ - samples_in(kMaxSpread));
  } else if (front_at_) {
    ready = front_ + samples_in(now - *front_at_) - samples_in(kLive);
  }
  return cut(std::max(ready, out_));
}

StreamBus::Block StreamBus::flush() { return cut(std::max(front_, out_)); }

StreamBus::Block StreamBus::cut(std::int64_t ready) {
  Block block;
  // Both callers keep `ready` at or above out_; a smaller value would wrap in this unsigned count.
  // Where the line holds less than n, the rest becomes silence.
  const auto n = static_cast<std::size_t>(ready - out_);
  const std::size_t have = std::min(n, line_.size());
  block.samples.assign(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(have));
  block.samples.resize(n, 0.0f);
  line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(have));
  out_ = ready;
  block.behind = static_cast<std::size_t>(std::max<std::int64_t>(0, front_ - ready));
  return block;
}

}  // namespace quorella::audio
