#include "audio/pipeline/mixer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorella::audio {

namespace {

// Four floats handled as one (the compiler's vector extension: SSE on x86-64, NEON on ARM).
// Two of them make the eight lanes the sums below keep, so each lane adds up the same samples in
// the same order as the scalar tail would.
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = std::int32_t __attribute__((vector_size(16)));

Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
Lanes splat(float x) { return Lanes{x, x, x, x}; }
Lanes abs_of(Lanes v) { return std::bit_cast<Lanes>(std::bit_cast<LaneBits>(v) & 0x7fffffff); }
float larger(float candidate, float peak) { return candidate > peak ? candidate : peak; }  // NaN: keeps peak
// Lane by lane, as `larger` (a NaN candidate keeps the peak).
Lanes larger(Lanes candidate, Lanes peak) {
  const LaneBits chosen = candidate > peak;
  return std::bit_cast<Lanes>((std::bit_cast<LaneBits>(candidate) & chosen) | (std::bit_cast<LaneBits>(peak) & ~chosen));
}
// The eight lanes' sums added up in double precision, in a fixed order.
double total_of(Lanes low, Lanes high) {
  return ((double{low[0]} + low[1]) + (double{low[2]} + low[3])) + ((double{high[0]} + high[1]) + (double{high[2]} + high[3]));
}
float peak_of(Lanes low, Lanes high) {
  float peak = 1.0f;
  for (int k = 0; k < 4; ++k) peak = larger(low[k], peak);
  for (int k = 0; k < 4; ++k) peak = larger(high[k], peak);
  return peak;
}

// Σ x²: eight independent single-precision partial sums, added up in double precision.
double sum_of_squares(const float* x, std::size_t n) {
  Lanes low = splat(0.0f), high = splat(0.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const Lanes a = load(x + i), b = load(x + i + 4);
    low += a * a;
    high += b * b;
  }
  double total = total_of(low, high);
  for (; i < n; ++i) total += static_cast<double>(x[i]) * x[i];
  return total;
}

struct MixSums {
  double a_squares = 0.0;  // Σ a²
  double b_squares = 0.0;  // Σ b²
  float peak = 1.0f;       // max(1.0, max |a + b|), NaN ignored
};

// One pass over a window: Σ a² and Σ b² (as sum_of_squares computes them, to the last bit), and
// out[i] = a[i] + b[i] with the peak of the sums. `b` and `out` do not overlap; `out` is `a` or
// does not overlap it either.
MixSums mix_into(float* out_samples, const float* a, const float* __restrict b, std::size_t n) {
  Lanes s_low = splat(0.0f), s_high = splat(0.0f), t_low = splat(0.0f), t_high = splat(0.0f);
  Lanes p_low = splat(1.0f), p_high = splat(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const Lanes x_low = load(a + i), x_high = load(a + i + 4);
    const Lanes y_low = load(b + i), y_high = load(b + i + 4);
    s_low += x_low * x_low;
    s_high += x_high * x_high;
    t_low += y_low * y_low;
    t_high += y_high * y_high;
    const Lanes sum_low = x_low + y_low, sum_high = x_high + y_high;
    store(out_samples + i, sum_low);
    store(out_samples + i + 4, sum_high);
    p_low = larger(abs_of(sum_low), p_low);
    p_high = larger(abs_of(sum_high), p_high);
  }
  MixSums out;
  out.a_squares = total_of(s_low, s_high);
  out.b_squares = total_of(t_low, t_high);
  float peak = peak_of(p_low, p_high);
  for (; i < n; ++i) {
    out.a_squares += static_cast<double>(a[i]) * a[i];
    out.b_squares += static_cast<double>(b[i]) * b[i];
    out_samples[i] = a[i] + b[i];
    peak = larger(std::fabs(out_samples[i]), peak);
  }
  out.peak = peak;
  return out;
}

// max(1.0, max |a[i]|), NaN ignored.
float peak_of(const float* a, std::size_t n) {
  Lanes low = splat(1.0f), high = splat(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    low = larger(abs_of(load(a + i)), low);
    high = larger(abs_of(load(a + i + 4)), high);
  }
  float peak = peak_of(low, high);
  for (; i < n; ++i) peak = larger(std::fabs(a[i]), peak);
  return peak;
}

}  // namespace

// ---- LinearResampler ----

LinearResampler::LinearResampler(std::uint32_t source_rate)
    : rate_(source_rate),
      step_(static_cast<double>(source_rate) / static_cast<double>(TARGET_RATE)),
      passthrough_(source_rate == TARGET_RATE) {}

void LinearResampler::process(std::span<const float> input, std::vector<float>& output) {
  output.clear();
  const std::size_t n = input.size();
  if (n == 0) return;
  if (passthrough_) {
    output.assign(input.begin(), input.end());
    return;
  }
  if (rate_ == 0) return;  // no sensible conversion; never advances, so emit nothing

  // s(0) = last, s(k) = x[k-1]; emit while position < n. The output is sized for the most it
  // can receive, written through a pointer and cut to what was emitted.
  const double limit = static_cast<double>(n);
  const double step = step_;  // locals: the output cannot alias them
  const float last = last_;
  const float* x = input.data();
  double position = position_;
  if (position < limit) {
    output.resize(static_cast<std::size_t>((limit - position) / step) + 2);
    float* out = output.data();
    std::size_t count = 0;
    for (; position < 1.0 && position < limit; position += step) {  // i = 0: between `last` and x[0]
      const float f = static_cast<float>(position);
      out[count++] = (1.0f - f) * last + f * x[0];
    }
    for (; position < limit; position += step) {  // 1 <= i < n: between x[i-1] and x[i]
      const auto i = static_cast<std::int64_t>(position);  // signed: a single conversion instruction
      const float f = static_cast<float>(position - static_cast<double>(i));
      out[count++] = (1.0f - f) * x[i - 1] + f * x[i];
    }
    output.resize(count);
  }
  last_ = x[n - 1];
  position_ = position - limit;
}

// ---- WindowMixer::Queue ----

WindowMixer::Queue::Queue() : buffer_(QUEUE_LIMIT) {}

std::size_t WindowMixer::Queue::append(std::span<const float> samples) {
  const std::size_t capacity = buffer_.size();
  float* data = buffer_.data();
  std::size_t discarded = 0;
  if (samples.size() >= capacity) {
    discarded = size_ + (samples.size() - capacity);
    samples = samples.subspan(samples.size() - capacity);
    size_ = 0;
  } else if (size_ + samples.size() > capacity) {
    discarded = size_ + samples.size() - capacity;
    std::memmove(data, data + discarded, (size_ - discarded) * sizeof(float));
    size_ -= discarded;
  }
  std::memcpy(data + size_, samples.data(), samples.size() * sizeof(float));
  size_ += samples.size();
  return discarded;
}

std::size_t WindowMixer::Queue::take(std::size_t n, float* out) {
  const std::size_t count = std::min(n, size_);
  std::memcpy(out, buffer_.data(), count * sizeof(float));
  drop(count);
  return count;
}

void WindowMixer::Queue::drop(std::size_t n) {
  const std::size_t count = std::min(n, size_);
  float* data = buffer_.data();
  size_ -= count;
  std::memmove(data, data + count, size_ * sizeof(float));  // usually less than a window
}

// ---- WindowMixer ----

WindowMixer::WindowMixer() : scratch_(WINDOW_SAMPLES) {}

bool WindowMixer::active(const Slot& slot, Instant now) const {
  return slot.last_push && now - *slot.last_push < STALE_GAP;
}

void WindowMixer::forget_stale(Slot& slot, Instant now) {
  if (slot.last_push && now - *slot.last_push >= STALE_GAP) slot.queue.clear();
}

namespace {

// Samples at 48 kHz in a duration, rounded to the nearest sample.
std::int64_t samples_in(std::chrono::nanoseconds d) {
  return (d.count() * static_cast<std::int64_t>(TARGET_RATE) + (d.count() >= 0 ? 500'000'000 : -500'000'000)) /
         1'000'000'000;
}

}  // namespace

void WindowMixer::push(std::uint8_t source, std::span<const float> samples, Instant now, BlockTiming timing) {
  if (source >= SOURCES) return;
  Slot& slot = slots_[source];
  forget_stale(slot, now);
  slot.last_push = now;

  const bool timed = timing.captured != Instant{} && !samples.empty();
  if (timed) {
    // Where the block's first sample belongs on the time line, when it starts a stream.
    const auto length = std::chrono::nanoseconds(static_cast<std::int64_t>(samples.size()) * 1'000'000'000 /
                                                 static_cast<std::int64_t>(TARGET_RATE));
    const Instant begin = timing.captured - length;
    std::optional<std::int64_t> place;
    if (slot.timed && timing.stream != slot.stream) {
      // Resumed on a new stream: the time since the previous stream's last sample is a gap.
      place = slot.last_position + std::max<std::int64_t>(0, samples_in(begin - slot.last_end));
    } else if (!slot.timed) {
      // The source's first block: beside the other source's latest one, if that is timed.
      const Slot& other = slots_[source == SOURCE_MICROPHONE ? SOURCE_SYSTEM : SOURCE_MICROPHONE];
      if (other.timed) place = other.last_position + samples_in(begin - other.last_end);
    }
    const std::int64_t end = cut_ + static_cast<std::int64_t>(slot.queue.size());
    if (place && *place > end) {
      const auto gap = static_cast<std::size_t>(std::min<std::int64_t>(*place - end, static_cast<std::int64_t>(limit_)));
      if (silence_.size() < gap) silence_.assign(gap, 0.0f);
      dropped_ += slot.queue.append(std::span<const float>(silence_.data(), gap));
    }
  }
  dropped_ += slot.queue.append(samples);
  if (timed) {
    slot.timed = true;
    slot.stream = timing.stream;
    slot.last_end = timing.captured;
    slot.last_position = cut_ + static_cast<std::int64_t>(slot.queue.size());
  }
}

std::size_t WindowMixer::queued(std::uint8_t source) const {
  return source < SOURCES ? slots_[source].queue.size() : 0;
}

std::optional<MixedWindow> WindowMixer::next_window(Instant now) {
  for (Slot& slot : slots_) forget_stale(slot, now);
  const Slot& microphone = slots_[SOURCE_MICROPHONE];
  const Slot& system = slots_[SOURCE_SYSTEM];
  const bool microphone_active = active(microphone, now);

  if (microphone.queue.size() >= limit_) return take_window();
  if (microphone_active && microphone.queue.size() < window_) return std::nullopt;
  if (system.queue.size() >= limit_) return take_window();
  if (active(system, now)) {
    if (system.queue.size() >= window_) return take_window();
    return std::nullopt;
  }
  if (microphone_active) return take_window();
  return std::nullopt;
}

void WindowMixer::recycle(std::vector<float>&& block) {
  if (spare_.capacity() < block.capacity()) spare_ = std::move(block);
}

MixedWindow WindowMixer::take_window() {
  Queue& microphone = slots_[SOURCE_MICROPHONE].queue;
  Queue& system = slots_[SOURCE_SYSTEM].queue;
  const std::size_t m = std::min(window_, microphone.size());
  const std::size_t y = std::min(window_, system.size());
  const std::size_t n = std::max<std::size_t>(std::max(m, y), 1);

  MixedWindow window;
  window.has_system = system.size() > 0;
  window.samples = std::move(spare_);  // a written window's buffer when one came back: no allocation
  spare_ = {};
  cut_ += static_cast<std::int64_t>(n);
  // Both parts are read where they lie at the front of their queues and dropped afterwards; a
  // part shorter than the window (the end of a recording, a stale or absent source) is padded
  // with zeros: the microphone's in the window itself, the system's in the scratch buffer.
  window.samples.resize(n);
  float* mix = window.samples.data();

  MixSums sums;
  if (y == 0) {
    microphone.take(m, mix);
    std::fill(mix + m, mix + n, 0.0f);
    sums.a_squares = sum_of_squares(mix, n);
    sums.peak = peak_of(mix, n);
  } else {
    const float* a = microphone.front();
    if (m < n) {
      microphone.take(m, mix);
      std::fill(mix + m, mix + n, 0.0f);
      a = mix;
    }
    const float* b = system.front();
    if (y < n) {
      std::copy(b, b + y, scratch_.begin());
      std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(y), scratch_.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
      b = scratch_.data();
    }
    sums = mix_into(mix, a, b, n);
    if (a != mix) microphone.drop(m);
  }
  system.drop(y);

  window.microphone_level = static_cast<float>(std::sqrt(sums.a_squares / static_cast<double>(n)));
  window.system_level = static_cast<float>(std::sqrt(sums.b_squares / static_cast<double>(n)));
  if (sums.peak > 1.0f) {
    const float peak = sums.peak;
    for (std::size_t i = 0; i < n; ++i) mix[i] /= peak;  // division, so the peak becomes exactly 1.0
  }
  return window;
}

}  // namespace quorella::audio
