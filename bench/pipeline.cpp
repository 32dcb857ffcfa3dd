// Pipeline benchmark: one hour of synthetic meeting audio (microphone and system source in
// 100 ms blocks at 48 kHz, as the capture hands them over: the sound server converts the
// devices' own rates; speech-like bursts, silent stretches longer than 20 s) pushed through
// resampler, mixer, silence trimmer and MP3 writer into a file with a checkpoint (flush +
// fdatasync) every 5 s, exactly as the mixing thread does (48 kHz blocks go to the mixer as they
// are, written windows are handed back to the mixer); with --mic-rate R the microphone arrives at
// R Hz and is resampled. Beside it, LAME alone with the writer's settings encodes the same final
// signal and writes the same MP3 (compared byte for byte at the end) through plain buffered
// writes, as an encoder on its own would; it has no checkpoints to make.
//
// The two passes alternate every ten seconds of audio, so both are measured under the same
// machine conditions, and each is counted on its own: CPU time, instructions in user space and in
// the kernel (perf events; the counts the machine's load does not change), page faults and
// waits. The checkpoints' syncs are counted apart as well, as the part of the pipeline LAME alone
// does not do.
//
//   quorella_bench_pipeline [--minutes N] [--no-trim] [--mic-rate HZ]
#include <lame/lame.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/pipeline/encoder.hpp"
#include "audio/pipeline/mixer.hpp"
#include "audio/pipeline/silence.hpp"
#include "measure.hpp"
#include "meeting_audio.hpp"

namespace fs = std::filesystem;
using namespace quorella::audio;
using namespace quorella::bench;

namespace {

constexpr std::uint32_t SYSTEM_RATE = 48'000;
constexpr std::size_t SYSTEM_BLOCK = 4'800;  // 100 ms
constexpr std::int64_t BLOCK_MS = 100;

struct Options {
  double minutes = 60.0;
  bool trim = true;
  std::uint32_t mic_rate = 48'000;
};

// The capture side of the mixing thread (resamplers, mixer, trimmer) over its own synthetic
// meeting, run a stretch of audio at a time; `sink` receives every final block, in order, and
// may hand it back with `recycle` once written, as the mixing thread does. Two captures made with
// the same options give the same blocks.
class Capture {
 public:
  explicit Capture(const Options& options)
      : meeting_(options.mic_rate, options.mic_rate / 10, SYSTEM_RATE, SYSTEM_BLOCK),
        microphone_resampler_(options.mic_rate),
        trimmer_(options.trim) {}

  template <typename Sink, typename Tick>
  void run_until(std::int64_t end_ms, Sink&& sink, Tick&& tick) {
    for (; ms_ < end_ms; ms_ += BLOCK_MS) {
      const Instant now = Instant{} + std::chrono::milliseconds(ms_);
      const Activity who = activity(static_cast<double>(ms_) / 1000.0);
      push(SOURCE_MICROPHONE, microphone_resampler_, meeting_.microphone.next(who.microphone), now);
      push(SOURCE_SYSTEM, system_resampler_, meeting_.system.next(who.system), now);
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

  void recycle(SampleBlock&& block) { mixer_.recycle(std::move(block)); }
  std::uint64_t dropped() const { return mixer_.dropped(); }
  std::uint64_t trimmed() const { return trimmer_.trimmed_samples(); }

 private:
  void push(std::uint8_t source, LinearResampler& resampler, std::span<const float> block, Instant now) {
    if (resampler.passthrough()) {
      mixer_.push(source, block, now);
    } else {
      resampler.process(block, resampled_);
      mixer_.push(source, resampled_, now);
    }
  }

  Meeting meeting_;
  WindowMixer mixer_;
  LinearResampler microphone_resampler_;
  LinearResampler system_resampler_{SYSTEM_RATE};
  SilenceTrimmer trimmer_;
  std::vector<float> resampled_;
  std::vector<SampleBlock> out_;
  std::int64_t ms_ = 0;
};

// LAME alone, with the writer's settings, writing its MP3 through a stdio buffer of the writer's
// size.
class PlainLame {
 public:
  explicit PlainLame(const fs::path& path) : lame_(lame_init()), mp3_(64 * 1024), file_(std::fopen(path.c_str(), "wb")) {
    lame_set_num_channels(lame_, 1);
    lame_set_in_samplerate(lame_, 48000);
    lame_set_brate(lame_, Mp3Writer::BITRATE_KBPS);
    lame_set_mode(lame_, MONO);
    lame_set_quality(lame_, Mp3Writer::QUALITY);
    lame_set_bWriteVbrTag(lame_, 0);
    lame_init_params(lame_);
    if (file_) std::setvbuf(file_, nullptr, _IOFBF, Mp3Writer::FILE_BUFFER);
  }
  ~PlainLame() {
    lame_close(lame_);
    if (file_) std::fclose(file_);
  }
  PlainLame(const PlainLame&) = delete;
  PlainLame& operator=(const PlainLame&) = delete;

  bool opened() const { return file_ != nullptr; }
  void encode(const SampleBlock& block) {
    const int produced = lame_encode_buffer_ieee_float(lame_, block.data(), nullptr, static_cast<int>(block.size()),
                                                       mp3_.data(), static_cast<int>(mp3_.size()));
    if (produced > 0) failed_ |= std::fwrite(mp3_.data(), 1, static_cast<std::size_t>(produced), file_) != static_cast<std::size_t>(produced);
    samples_ += block.size();
  }
  // Drains LAME and closes the file; false when a write failed.
  bool finish() {
    const int produced = lame_encode_flush(lame_, mp3_.data(), static_cast<int>(mp3_.size()));
    if (produced > 0) failed_ |= std::fwrite(mp3_.data(), 1, static_cast<std::size_t>(produced), file_) != static_cast<std::size_t>(produced);
    failed_ |= std::fclose(file_) != 0;
    file_ = nullptr;
    return !failed_;
  }
  std::uint64_t samples() const { return samples_; }

 private:
  lame_t lame_;
  std::vector<unsigned char> mp3_;
  std::FILE* file_;
  std::uint64_t samples_ = 0;
  bool failed_ = false;
};

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

std::string instructions(std::int64_t count, double per_hour) {
  if (count < 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f G", static_cast<double>(count) * per_hour / 1e9);
  return text;
}

void print_counts(const char* what, const Counts& c, double per_hour) {
  std::printf("  %-36s %7.2f CPU s  %10s user + %10s kernel instructions  %7.0f page faults  %6.0f waits\n", what,
              c.cpu_s * per_hour, instructions(c.user_instructions, per_hour).c_str(),
              instructions(c.kernel_instructions, per_hour).c_str(), static_cast<double>(c.faults) * per_hour,
              static_cast<double>(c.voluntary_switches) * per_hour);
}

double ratio(std::int64_t a, std::int64_t b) { return a < 0 || b <= 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); }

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
  const fs::path output = fs::temp_directory_path() / ("quorella-bench-" + std::to_string(getpid()) + ".mp3");
  const fs::path plain_output = fs::temp_directory_path() / ("quorella-bench-" + std::to_string(getpid()) + "-lame.mp3");
  std::printf("pipeline: %.0f min of meeting audio (microphone %u Hz in %u-sample blocks, system %u Hz in %zu-sample blocks), trimming %s\n",
              options.minutes, options.mic_rate, options.mic_rate / 10, SYSTEM_RATE, SYSTEM_BLOCK, options.trim ? "on" : "off");

  // The pipeline, counted; a second capture of the same meeting, not counted, makes the blocks
  // LAME alone encodes (so the pipeline's windows go back to its mixer, as in the engine).
  Capture capture(options);
  Capture twin(options);
  PlainLame plain(plain_output);
  std::printf("memory before the run: %.1f MB resident (the synthetic sources' loops included)\n", rss_mb());
  auto writer = Mp3Writer::create(output);
  if (!writer || !plain.opened()) {
    std::fprintf(stderr, "%s\n", writer ? "cannot create the second MP3" : writer.error().c_str());
    return 1;
  }
  const ThreadCounters counters;
  Counts pipeline, lame, syncs;
  std::string error;
  std::vector<SampleBlock> segment;
  auto sink = [&](SampleBlock& block) {
    if (error.empty()) {
      if (auto written = writer->write(block); !written) error = written.error();
    }
    capture.recycle(std::move(block));
  };
  // The engine's checkpoint every 5 s: the MP3 flushed and synced to the disk (fdatasync).
  double sync_wall = 0.0, sync_longest = 0.0;
  int sync_count = 0;
  auto tick = [&](std::int64_t ms) {
    if (ms % 5'000 == 0) {
      const Counts before = counters.now();
      const auto began = std::chrono::steady_clock::now();
      if (auto synced = writer->sync(); !synced && error.empty()) error = synced.error();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      syncs += counters.now() - before;
      sync_wall += took;
      sync_longest = std::max(sync_longest, took);
      ++sync_count;
    }
  };
  auto keep = [&](SampleBlock& block) { segment.push_back(std::move(block)); };
  std::vector<double> stretch_ratios;  // CPU, per ten seconds that gave a full ten seconds of output
  auto encode_segment = [&]() -> double {
    std::size_t samples = 0;
    const Counts before = counters.now();
    for (const auto& block : segment) {
      plain.encode(block);
      samples += block.size();
    }
    const Counts spent = counters.now() - before;
    lame += spent;
    segment.clear();
    return samples >= 10 * 48'000 ? spent.cpu_s : 0.0;
  };
  std::vector<double> rss_marks;
  const auto wall_start = std::chrono::steady_clock::now();
  const auto total_ms = static_cast<std::int64_t>(options.minutes * 60'000.0);
  for (std::int64_t stretch_end = 10'000;; stretch_end += 10'000) {
    const std::int64_t end_ms = std::min(stretch_end, total_ms);
    const Counts before = counters.now();
    capture.run_until(end_ms, sink, tick);
    const Counts spent = counters.now() - before;
    pipeline += spent;
    twin.run_until(end_ms, keep, [](std::int64_t) {});
    if (const double alone = encode_segment(); alone > 0.0) stretch_ratios.push_back(spent.cpu_s / alone);
    if (end_ms % 600'000 == 0) rss_marks.push_back(rss_mb());
    if (end_ms >= total_ms) break;
  }
  std::uint64_t encoded = 0;
  {
    const Counts before = counters.now();
    capture.finish(sink);
    encoded = writer->samples();
    auto seconds = std::move(*writer).finish();
    if (!seconds && error.empty()) error = seconds.error();
    pipeline += counters.now() - before;
  }
  twin.finish(keep);
  encode_segment();
  {
    const Counts before = counters.now();
    if (!plain.finish() && error.empty()) error = "LAME alone could not write its MP3";
    lame += counters.now() - before;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  rss_marks.push_back(rss_mb());
  std::error_code ignored;
  const auto file_bytes = fs::file_size(output, ignored);
  const auto plain_bytes = fs::file_size(plain_output, ignored);
  const bool same = same_bytes(output, plain_output);
  fs::remove(output, ignored);
  fs::remove(plain_output, ignored);
  if (!error.empty()) {
    std::fprintf(stderr, "pipeline failed: %s\n", error.c_str());
    return 1;
  }
  if (plain.samples() != encoded || !same) {
    std::fprintf(stderr, "LAME alone saw a different signal (%llu vs %llu samples, MP3 %llu vs %llu bytes, %s)\n",
                 static_cast<unsigned long long>(plain.samples()), static_cast<unsigned long long>(encoded),
                 static_cast<unsigned long long>(plain_bytes), static_cast<unsigned long long>(file_bytes),
                 same ? "same bytes" : "different bytes");
    return 1;
  }

  const double per_hour = 3600.0 / audio_seconds;
  std::printf("audio: %.1f s in, %.1f s encoded, %.1f s trimmed, %llu samples dropped; both MP3s %.1f MB and byte for byte the same\n",
              audio_seconds, static_cast<double>(encoded) / 48000.0, static_cast<double>(capture.trimmed()) / 48000.0,
              static_cast<unsigned long long>(capture.dropped()), static_cast<double>(file_bytes) / 1e6);
  std::printf("per audio hour:\n");
  print_counts("pipeline (with its checkpoints)", pipeline, per_hour);
  print_counts("  of which the checkpoints' syncs", syncs, per_hour);
  print_counts("LAME alone writing the same MP3", lame, per_hour);
  std::sort(stretch_ratios.begin(), stretch_ratios.end());
  const double median = stretch_ratios.empty() ? 0.0 : stretch_ratios[stretch_ratios.size() / 2];
  std::printf("ratio pipeline / LAME alone, CPU: %.3f over the whole run; median of the %zu ten-second stretches: %.3f (goal: at most 1.03)\n",
              pipeline.cpu_s / lame.cpu_s, stretch_ratios.size(), median);
  if (pipeline.user_instructions >= 0) {
    const Counts work = pipeline - syncs;
    std::printf("ratio pipeline / LAME alone, instructions: user %.4f, user + kernel %.4f; without the checkpoints' syncs %.4f\n",
                ratio(pipeline.user_instructions, lame.user_instructions),
                ratio(pipeline.user_instructions + std::max<std::int64_t>(pipeline.kernel_instructions, 0),
                      lame.user_instructions + std::max<std::int64_t>(lame.kernel_instructions, 0)),
                ratio(work.user_instructions + std::max<std::int64_t>(work.kernel_instructions, 0),
                      lame.user_instructions + std::max<std::int64_t>(lame.kernel_instructions, 0)));
  }
  std::printf("realtime factor of the pipeline: %.0fx on CPU time (wall time of the run: %.1f s)\n", audio_seconds / pipeline.cpu_s, wall);
  std::printf("checkpoints (flush + fdatasync of the MP3 every 5 s): %d, %.2f ms wall each on average, longest %.2f ms, %.2f wall s per audio hour\n",
              sync_count, sync_count ? sync_wall * 1e3 / sync_count : 0.0, sync_longest * 1e3, sync_wall * per_hour);
  std::printf("resident memory every 10 audio minutes and at the end:");
  for (double mark : rss_marks) std::printf(" %.1f", mark);
  std::printf(" MB; peak %.1f MB (the process, with the sources' loops)\n", peak_rss_mb());
  return 0;
}
