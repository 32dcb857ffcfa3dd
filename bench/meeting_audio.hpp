// Synthetic meeting audio for the benchmarks: speech-like loops for the microphone and the
// system audio, a schedule of who talks (with silences long enough to be trimmed), and sources
// that hand the loops out in blocks as the capture does.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace quorella::bench {

// A loop of speech-like audio: syllables of voiced partials (f0 90-230 Hz, harmonics to
// ~3 kHz) under a raised-cosine envelope, some noisy consonants, short pauses between words.
inline std::vector<float> speech_loop(std::uint32_t rate, double seconds, unsigned seed, float gain) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
  std::size_t at = 0;
  while (at < out.size()) {
    const auto syllable = static_cast<std::size_t>((0.12 + 0.16 * uniform(random)) * rate);
    const double f0 = 90.0 + 140.0 * uniform(random);
    const bool fricative = uniform(random) < 0.25;
    double phase = 0.0;
    for (std::size_t i = 0; i < syllable && at + i < out.size(); ++i) {
      const double envelope = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(syllable));
      phase += 2.0 * std::numbers::pi * f0 * (1.0 + 0.05 * std::sin(static_cast<double>(i) / rate * 9.0)) / rate;
      double value = 0.0;
      for (int harmonic = 1; harmonic * f0 < 3000.0; ++harmonic) value += std::sin(harmonic * phase) / harmonic;
      if (fricative) value = 0.3 * value + 0.5 * noise(random);
      out[at + i] = static_cast<float>(gain * envelope * value * 0.5);
    }
    at += syllable;
    at += static_cast<std::size_t>((uniform(random) < 0.2 ? 0.25 + 0.4 * uniform(random) : 0.02) * rate);  // pause
  }
  return out;
}

// Who is talking at audio second t (of a 5-minute cycle): both sources most of the time, a
// 30 s silence of both (trimmed), a microphone-only and a system-only stretch.
struct Activity {
  bool microphone;
  bool system;
};
inline Activity activity(double t) {
  const double cycle = std::fmod(t, 300.0);
  if (cycle >= 240.0 && cycle < 270.0) return {false, false};  // 30 s of silence
  if (cycle >= 120.0 && cycle < 150.0) return {true, false};
  if (cycle >= 180.0 && cycle < 200.0) return {false, true};
  return {true, true};
}

// A source that hands out blocks of its loop, or zeros while it is silent.
class LoopSource {
 public:
  LoopSource(std::vector<float> loop, std::size_t block) : loop_(std::move(loop)), zeros_(block, 0.0f), block_(block) {}

  std::span<const float> next(bool talking) {
    if (position_ + block_ > loop_.size()) position_ = 0;
    const std::span<const float> out = talking ? std::span<const float>(loop_).subspan(position_, block_) : std::span<const float>(zeros_);
    position_ += block_;
    return out;
  }
  std::size_t block() const { return block_; }

 private:
  std::vector<float> loop_;
  std::vector<float> zeros_;
  std::size_t block_;
  std::size_t position_ = 0;
};

// The two sources of a meeting: the microphone (37 s loop) and the system audio (53 s loop, a
// little quieter), each at its own rate and block size, talking as `activity` says.
struct Meeting {
  LoopSource microphone;
  LoopSource system;

  Meeting(std::uint32_t microphone_rate, std::size_t microphone_block, std::uint32_t system_rate, std::size_t system_block)
      : microphone(speech_loop(microphone_rate, 37.0, 1, 0.5f), microphone_block),
        system(speech_loop(system_rate, 53.0, 2, 0.35f), system_block) {}
};

}  // namespace quorella::bench
