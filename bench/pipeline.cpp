// Pipeline benchmark: one hour of synthetic meeting audio (microphone and system source in
// 100 ms blocks at 48 kHz, as the capture hands them over: the sound server converts the
// devices' own rates; speech-like bursts, silent stretches longer than 20 s) pushed through
// resampler, mixer, silence trimmer and MP3 writer, exactly as the mixing thread does (48 kHz
// blocks go to the mixer as they are); with --mic-rate R the microphone arrives at R Hz and is
// resampled; then the
// same mixed and trimmed signal encoded by LAME alone (same settings, output discarded).
// Prints CPU seconds per audio hour for both, their ratio, the realtime factor and memory.
//
//   quorella_bench_pipeline [--minutes N] [--no-trim]
#include <lame/lame.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/pipeline/encoder.hpp"
#include "audio/pipeline/mixer.hpp"
#include "audio/pipeline/silence.hpp"

namespace fs = std::filesystem;
using namespace quorella::audio;

namespace {

constexpr std::uint32_t SYSTEM_RATE = 48'000;
constexpr std::size_t SYSTEM_BLOCK = 4'800;  // 100 ms
constexpr std::int64_t BLOCK_MS = 100;

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double rss_mb() {
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is in KiB
}

// A loop of speech-like audio: syllables of voiced partials (f0 90-230 Hz, harmonics to
// ~3 kHz) under a raised-cosine envelope, some noisy consonants, short pauses between words.
std::vector<float> speech_loop(std::uint32_t rate, double seconds, unsigned seed, float gain) {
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
Activity activity(double t) {
  const double cycle = std::fmod(t, 300.0);
  if (cycle >= 240.0 && cycle < 270.0) return {false, false};  // 30 s of silence
  if (cycle >= 120.0 && cycle < 150.0) return {true, false};
  if (cycle >= 180.0 && cycle < 200.0) return {false, true};
  return {true, true};
}

// A source that hands out 10/20 ms blocks of its loop, or zeros when it is silent.
struct SyntheticSource {
  std::vector<float> loop;
  std::vector<float> zeros;
  std::size_t block;
  std::size_t position = 0;

  std::span<const float> next(bool talking) {
    if (position + block > loop.size()) position = 0;
    std::span<const float> out = talking ? std::span<const float>(loop).subspan(position, block) : std::span<const float>(zeros);
    position += block;
    return out;
  }
};

struct Options {
  double minutes = 60.0;
  bool trim = true;
  std::uint32_t mic_rate = 48'000;
};

// The capture side of the mixing thread (resamplers, mixer, trimmer) over the synthetic
// sources, run a stretch of audio at a time; `sink` receives every final block, in order.
class Capture {
 public:
  Capture(const Options& options, SyntheticSource& microphone, SyntheticSource& system)
      : microphone_(microphone), system_(system), microphone_resampler_(options.mic_rate), trimmer_(options.trim) {}

  template <typename Sink, typename Tick>
  void run_until(std::int64_t end_ms, Sink&& sink, Tick&& tick) {
    for (; ms_ < end_ms; ms_ += BLOCK_MS) {
      const Instant now = Instant{} + std::chrono::milliseconds(ms_);
      const Activity who = activity(static_cast<double>(ms_) / 1000.0);
      push(SOURCE_MICROPHONE, microphone_resampler_, microphone_.next(who.microphone), now);
      push(SOURCE_SYSTEM, system_resampler_, system_.next(who.system), now);
      while (auto window = mixer_.next_window(now)) {
        trimmer_.push(std::move(window->samples), out_, SilenceTrimmer::level_of(window->microphone_level, window->system_level));
        for (auto& block : out_) sink(block);
      }
      tick(ms_);
    }
  }

  // End of capture: empty the queues and the trimmer.
  template <typename Sink>
  void finish(Sink&& sink) {
    while (mixer_.has_samples()) {
      MixedWindow window = mixer_.take_window();
      trimmer_.push(std::move(window.samples), out_, SilenceTrimmer::level_of(window.microphone_level, window.system_level));
      for (auto& block : out_) sink(block);
    }
    trimmer_.drain(out_);
    for (auto& block : out_) sink(block);
  }

  std::uint64_t dropped() const { return mixer_.dropped(); }

  void push(std::uint8_t source, LinearResampler& resampler, std::span<const float> block, Instant now) {
    if (resampler.passthrough()) {
      mixer_.push(source, block, now);
    } else {
      resampler.process(block, resampled_);
      mixer_.push(source, resampled_, now);
    }
  }
  std::uint64_t trimmed() const { return trimmer_.trimmed_samples(); }

 private:
  SyntheticSource& microphone_;
  SyntheticSource& system_;
  WindowMixer mixer_;
  LinearResampler microphone_resampler_;
  LinearResampler system_resampler_{SYSTEM_RATE};
  SilenceTrimmer trimmer_;
  std::vector<float> resampled_;
  std::vector<SampleBlock> out_;
  std::int64_t ms_ = 0;
};

// LAME alone, with the writer's settings; output counted and discarded.
class PlainLame {
 public:
  PlainLame() : lame_(lame_init()), mp3_(64 * 1024) {
    lame_set_num_channels(lame_, 1);
    lame_set_in_samplerate(lame_, 48000);
    lame_set_brate(lame_, 64);
    lame_set_mode(lame_, MONO);
    lame_set_quality(lame_, 5);
    lame_set_bWriteVbrTag(lame_, 0);
    lame_init_params(lame_);
  }
  ~PlainLame() { lame_close(lame_); }
  PlainLame(const PlainLame&) = delete;
  PlainLame& operator=(const PlainLame&) = delete;

  void encode(const SampleBlock& block) {
    const int produced = lame_encode_buffer_ieee_float(lame_, block.data(), nullptr, static_cast<int>(block.size()),
                                                       mp3_.data(), static_cast<int>(mp3_.size()));
    bytes_ += produced > 0 ? static_cast<std::uint64_t>(produced) : 0;
    samples_ += block.size();
  }
  void finish() {
    const int produced = lame_encode_flush(lame_, mp3_.data(), static_cast<int>(mp3_.size()));
    bytes_ += produced > 0 ? static_cast<std::uint64_t>(produced) : 0;
  }
  std::uint64_t samples() const { return samples_; }

 private:
  lame_t lame_;
  std::vector<unsigned char> mp3_;
  std::uint64_t bytes_ = 0;
  std::uint64_t samples_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) options.minutes = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--no-trim") == 0) options.trim = false;
    else if (std::strcmp(argv[i], "--mic-rate") == 0 && i + 1 < argc) options.mic_rate = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--minutes N] [--no-trim] [--mic-rate HZ]\n", argv[0]);
      return 2;
    }
  }
  const double audio_seconds = options.minutes * 60.0;

  if (options.mic_rate < 8'000 || options.mic_rate > 192'000) {
    std::fprintf(stderr, "--mic-rate: 8000 to 192000\n");
    return 2;
  }
  const std::size_t mic_block = options.mic_rate / 10;  // 100 ms
  SyntheticSource microphone{speech_loop(options.mic_rate, 37.0, 1, 0.5f), std::vector<float>(mic_block, 0.0f), mic_block};
  SyntheticSource system{speech_loop(SYSTEM_RATE, 53.0, 2, 0.35f), std::vector<float>(SYSTEM_BLOCK, 0.0f), SYSTEM_BLOCK};

  const fs::path output = fs::temp_directory_path() / ("quorella-bench-" + std::to_string(getpid()) + ".mp3");
  std::printf("pipeline: %.0f min of meeting audio (microphone %u Hz in %zu-sample blocks, system %u Hz in %zu-sample blocks), trimming %s\n",
              options.minutes, options.mic_rate, mic_block, SYSTEM_RATE, SYSTEM_BLOCK, options.trim ? "on" : "off");
  std::printf("memory before the run: %.1f MB resident (the synthetic sources' loops included)\n", rss_mb());

  // One run, ten seconds of audio at a time: first the whole pipeline (timed as one piece; it
  // hands its final blocks on), then LAME alone on those same ten seconds of signal in a tight
  // loop (timed). Alternating keeps both measured under the same machine conditions.
  std::vector<double> rss_marks;
  double pipeline_cpu = 0.0, lame_cpu = 0.0;
  std::string error;
  std::uint64_t encoded = 0;
  Capture capture(options, microphone, system);
  PlainLame plain;
  std::vector<SampleBlock> segment;
  auto writer = Mp3Writer::create(output);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().c_str());
    return 1;
  }
  auto sink = [&](SampleBlock& block) {
    if (error.empty()) {
      if (auto written = writer->write(block); !written) error = written.error();
    }
    segment.push_back(std::move(block));  // written: hand it on to LAME alone without a copy
  };
  // The engine's checkpoint every 5 s: the MP3 flushed and synced to the disk (fdatasync). Its
  // wall time is mostly waiting for the disk, not CPU, so it is counted apart.
  double sync_wall = 0.0, sync_longest = 0.0;
  int syncs = 0;
  auto tick = [&](std::int64_t ms) {
    if (ms % 5'000 == 0) {
      const auto began = std::chrono::steady_clock::now();
      if (auto synced = writer->sync(); !synced && error.empty()) error = synced.error();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      sync_wall += took;
      sync_longest = std::max(sync_longest, took);
      ++syncs;
    }
  };
  std::vector<double> stretch_ratios;  // per ten seconds that gave a full ten seconds of output
  auto encode_segment = [&]() -> double {
    std::size_t samples = 0;
    const double before = cpu_seconds();
    for (const auto& block : segment) {
      plain.encode(block);
      samples += block.size();
    }
    const double spent = cpu_seconds() - before;
    lame_cpu += spent;
    segment.clear();
    return samples >= 10 * 48'000 ? spent : 0.0;
  };
  const auto wall_start = std::chrono::steady_clock::now();
  const auto total_ms = static_cast<std::int64_t>(options.minutes * 60'000.0);
  for (std::int64_t stretch_end = 10'000;; stretch_end += 10'000) {
    const std::int64_t end_ms = std::min(stretch_end, total_ms);
    const double before = cpu_seconds();
    capture.run_until(end_ms, sink, tick);
    const double spent = cpu_seconds() - before;
    pipeline_cpu += spent;
    if (const double alone = encode_segment(); alone > 0.0) stretch_ratios.push_back(spent / alone);
    if (end_ms % 600'000 == 0) rss_marks.push_back(rss_mb());
    if (end_ms >= total_ms) break;
  }
  {
    const double before = cpu_seconds();
    capture.finish(sink);
    encoded = writer->samples();
    auto seconds = std::move(*writer).finish();
    if (!seconds && error.empty()) error = seconds.error();
    pipeline_cpu += cpu_seconds() - before;
  }
  encode_segment();
  {
    const double before = cpu_seconds();
    plain.finish();
    lame_cpu += cpu_seconds() - before;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  rss_marks.push_back(rss_mb());
  const std::uint64_t dropped = capture.dropped();
  const std::uint64_t trimmed = capture.trimmed();
  std::error_code ignored;
  const auto file_bytes = fs::file_size(output, ignored);
  fs::remove(output, ignored);
  if (!error.empty()) {
    std::fprintf(stderr, "pipeline failed: %s\n", error.c_str());
    return 1;
  }
  if (plain.samples() != encoded) {
    std::fprintf(stderr, "LAME alone saw a different signal (%llu vs %llu samples)\n",
                 static_cast<unsigned long long>(plain.samples()), static_cast<unsigned long long>(encoded));
    return 1;
  }

  const double per_hour = 3600.0 / audio_seconds;
  std::printf("audio: %.1f s in, %.1f s encoded, %.1f s trimmed, %llu samples dropped, MP3 %.1f MB\n", audio_seconds,
              static_cast<double>(encoded) / 48000.0, static_cast<double>(trimmed) / 48000.0,
              static_cast<unsigned long long>(dropped), static_cast<double>(file_bytes) / 1e6);
  std::printf("pipeline (resample + mix + trim + encode + file): %.2f CPU s per audio hour\n", pipeline_cpu * per_hour);
  std::printf("LAME alone on the same signal:                    %.2f CPU s per audio hour\n", lame_cpu * per_hour);
  std::sort(stretch_ratios.begin(), stretch_ratios.end());
  const double median = stretch_ratios.empty() ? 0.0 : stretch_ratios[stretch_ratios.size() / 2];
  std::printf("ratio pipeline / LAME alone: %.3f over the whole run; median of the %zu ten-second stretches: %.3f (goal: at most 1.03)\n",
              pipeline_cpu / lame_cpu, stretch_ratios.size(), median);
  std::printf("realtime factor of the pipeline: %.0fx on CPU time (wall time of both passes together: %.1f s)\n",
              audio_seconds / pipeline_cpu, wall);
  std::printf("checkpoints (flush + fdatasync of the MP3 every 5 s): %d, %.2f ms wall each on average, longest %.2f ms, %.2f wall s per audio hour\n",
              syncs, syncs ? sync_wall * 1e3 / syncs : 0.0, sync_longest * 1e3, sync_wall * per_hour);
  std::printf("resident memory every 10 audio minutes and at the end:");
  for (double mark : rss_marks) std::printf(" %.1f", mark);
  std::printf(" MB; peak %.1f MB (the process, with the sources' loops)\n",
              peak_rss_mb());
  return 0;
}
