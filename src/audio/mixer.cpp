/*
 * Converts captured audio to TARGET_RATE and joins the microphone and system streams into windows
 * of samples. The resampler carries a fractional position and the last sample between calls, so
 * consecutive blocks join without a seam. Pushed blocks wait in one bounded ring per source;
 * next_window decides from the queue lengths and the age of each last push whether to wait or mix,
 * and take_window then drains the rings, measures levels and limits the peak.
 */
#include "audio/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorella::audio {

// ---- LinearResampler ----

LinearResampler::LinearResampler(std::uint32_t source_rate)
    : rate_(source_rate),
      step_(static_cast<double>(source_rate) / static_cast<double>(TARGET_RATE)),
      passthrough_(source_rate == TARGET_RATE) {}

// Positions count from the sample kept from the previous call. With step_ 1.5, position_ 0 and
// four inputs, it emits at 0, 1.5 (halfway between x[0] and x[1]) and 3, stops at 4.5 and carries
// 0.5 into the next call.
void LinearResampler::process(std::span<const float> input, std::vector<float>& output) {
  output.clear();
  const std::size_t n = input.size();
  if (n == 0) return;
  if (passthrough_) {
    output.assign(input.begin(), input.end());
    return;
  }
  if (rate_ == 0) return;  // no sensible conversion; never advances, so emit nothing

  // s(0) = last, s(k) = x[k-1]; emit while position < n.
  const double limit = static_cast<double>(n);
  output.reserve(static_cast<std::size_t>((limit - position_) / step_) + 2);
  const float* x = input.data();
  while (position_ < limit) {
    const auto i = static_cast<std::size_t>(position_);
    const float f = static_cast<float>(position_ - static_cast<double>(i));
    const float a = i == 0 ? last_ : x[i - 1];
    const float b = x[i];  // s(i + 1); i < n here
    output.push_back((1.0f - f) * a + f * b);
    position_ += step_;
  }
  last_ = x[n - 1];
  position_ -= limit;
}

// ---- WindowMixer::Queue ----

WindowMixer::Queue::Queue() : ring_(QUEUE_LIMIT) {}

// Keeps the newest samples and returns how many were lost, queued or incoming. With capacity 10
// and 8 queued, adding 5 moves head_ past the 3 oldest; adding 12 instead loses all 8 and the
// first 2 of the block, so it returns 10.
std::size_t WindowMixer::Queue::append(std::span<const float> samples) {
  const std::size_t capacity = ring_.size();
  std::size_t discarded = 0;
  if (samples.size() >= capacity) {
    discarded = size_ + (samples.size() - capacity);
    samples = samples.subspan(samples.size() - capacity);
    clear();
  } else if (size_ + samples.size() > capacity) {
    const std::size_t excess = size_ + samples.size() - capacity;
    head_ = (head_ + excess) % capacity;
    size_ -= excess;
    discarded = excess;
  }
  std::size_t tail = (head_ + size_) % capacity;
  const std::size_t first = std::min(samples.size(), capacity - tail);
  std::memcpy(ring_.data() + tail, samples.data(), first * sizeof(float));
  std::memcpy(ring_.data(), samples.data() + first, (samples.size() - first) * sizeof(float));
  size_ += samples.size();
  return discarded;
}

std::size_t WindowMixer::Queue::take(std::size_t n, float* out) {
  const std::size_t capacity = ring_.size();
  const std::size_t count = std::min(n, size_);
  const std::size_t first = std::min(count, capacity - head_);
  std::memcpy(out, ring_.data() + head_, first * sizeof(float));
  std::memcpy(out + first, ring_.data(), (count - first) * sizeof(float));
  head_ = (head_ + count) % capacity;
  size_ -= count;
  if (size_ == 0) head_ = 0;
  return count;
}

// ---- WindowMixer ----

WindowMixer::WindowMixer() : scratch_(WINDOW_SAMPLES) {}

bool WindowMixer::active(const Slot& slot, Instant now) const {
  return slot.last_push && now - *slot.last_push < STALE_GAP;
}

void WindowMixer::forget_stale(Slot& slot, Instant now) {
  if (slot.last_push && now - *slot.last_push >= STALE_GAP) slot.queue.clear();
}

void WindowMixer::push(std::uint8_t source, std::span<const float> samples, Instant now) {
  if (source >= SOURCES) return;
  Slot& slot = slots_[source];
  // Must run before last_push is renewed: afterwards the gap would read as zero and audio from
  // before it would be joined to the new block. Samples cleared this way are not counted in
  // dropped_.
  forget_stale(slot, now);
  slot.last_push = now;
  dropped_ += slot.queue.append(samples);
}

std::size_t WindowMixer::queued(std::uint8_t source) const {
  return source < SOURCES ? slots_[source].queue.size() : 0;
}

std::optional<MixedWindow> WindowMixer::next_window(Instant now) {
  for (Slot& slot : slots_) forget_stale(slot, now);
  const Slot& microphone = slots_[SOURCE_MICROPHONE];
  const Slot& system = slots_[SOURCE_SYSTEM];
  const bool microphone_active = active(microphone, now);

  // A microphone backlog of limit_ is mixed at once, even while an active system source is still
  // short of a window.
  if (microphone.queue.size() >= limit_) return take_window();
  if (microphone_active && microphone.queue.size() < window_) return std::nullopt;
  if (system.queue.size() >= limit_) return take_window();
  if (active(system, now)) {
    if (system.queue.size() >= window_) return take_window();
    return std::nullopt;
  }
  // Here the system source is stale or has never pushed, and the microphone has a full window, so
  // it goes out alone.
  if (microphone_active) return take_window();
  return std::nullopt;
}

MixedWindow WindowMixer::take_window() {
  Queue& microphone = slots_[SOURCE_MICROPHONE].queue;
  Queue& system = slots_[SOURCE_SYSTEM].queue;
  const std::size_t m = std::min(window_, microphone.size());
  const std::size_t y = std::min(window_, system.size());
  // The longer source sets the length and zeros pad the other; the minimum of 1 keeps the
  // divisions by n defined.
  const std::size_t n = std::max<std::size_t>(std::max(m, y), 1);

  MixedWindow window;
  window.has_system = system.size() > 0;
  window.samples.assign(n, 0.0f);
  microphone.take(n, window.samples.data());
  std::fill(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  system.take(n, scratch_.data());

  // Levels are the RMS of each source before mixing and scaling, padding included. peak starts at
  // 1, so quiet windows are not raised; a largest sum of 1.5 divides the whole window by 1.5,
  // turning 0.3 into 0.2.
  double microphone_energy = 0.0;
  double system_energy = 0.0;
  float peak = 1.0f;
  float* mix = window.samples.data();
  const float* b = scratch_.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float a = mix[i];
    microphone_energy += static_cast<double>(a) * a;
    system_energy += static_cast<double>(b[i]) * b[i];
    const float sum = a + b[i];
    mix[i] = sum;
    const float magnitude = std::fabs(sum);
    if (magnitude > peak) peak = magnitude;  // false for NaN, so NaN is ignored
  }
  window.microphone_level = static_cast<float>(std::sqrt(microphone_energy / static_cast<double>(n)));
  window.system_level = static_cast<float>(std::sqrt(system_energy / static_cast<double>(n)));
  if (peak > 1.0f) {
    for (std::size_t i = 0; i < n; ++i) mix[i] /= peak;
  }
  return window;
}

}  // namespace quorella::audio
