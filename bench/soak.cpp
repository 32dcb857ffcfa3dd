// Soak: hours of synthetic meeting audio through the recording controller (AudioState, its
// mixing thread, the chunk channel, the MP3 file and its checkpoints) with silence trimming on,
// pushed as fast as the mixing thread takes it. The engine's clock is a fake one that the
// sources move on as they send, so the recording is hours long to the engine.
//
// Resident memory is sampled every audio minute and must stay flat once warmed up (at most
// +2 MB over the first sample after the warm-up); the MP3 must decode whole and its length
// (with the silence trimmed) must add up to the audio sent. Exit status 1 when any of it fails.
//
//   quorella_bench_soak [--minutes N] [--warm-up M]     default 120 and 10
#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/session/recorder.hpp"
#include "measure.hpp"
#include "meeting_audio.hpp"
#include "support/fake_clock.hpp"

namespace fs = std::filesystem;
using namespace quorella;
using namespace std::chrono_literals;

namespace {

using bench::rss_mb;

// The engine's clock for the soak: fake time that the sources move on, and a count of the mixing
// thread's readings of it (two per chunk it takes in, one per empty wait), which tells how far
// behind the sources it is.
class SoakClock final : public audio::Clock {
 public:
  Instant now() const override {
    if (std::this_thread::get_id() != sender_.load()) readings_.fetch_add(1);
    return fake_.now();
  }
  std::uint64_t wall_ms() const override { return fake_.wall_ms(); }
  void advance(std::chrono::nanoseconds by) { fake_.advance(by); }
  void sender_is_this_thread() { sender_ = std::this_thread::get_id(); }
  std::uint64_t chunks_taken() const { return readings_.load() / 2; }

 private:
  test::FakeClock fake_;
  std::atomic<std::thread::id> sender_{};
  mutable std::atomic<std::uint64_t> readings_{0};
};

// Failures the engine reports while recording.
class Failures final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (name == "recording-failed") {
      std::fprintf(stderr, "recording-failed: %s\n", payload.c_str());
      failed_ = true;
    }
  }
  bool failed() const { return failed_.load(); }

 private:
  std::atomic<bool> failed_{false};
};

struct Soak {
  double minutes = 120;
  double warm_up = 10;
  std::shared_ptr<SoakClock> clock = std::make_shared<SoakClock>();
  std::shared_ptr<Failures> events = std::make_shared<Failures>();
  std::atomic<std::uint64_t> chunks_sent{0};
  std::vector<double> rss;  // one sample per audio minute
  std::atomic<bool> done{false};
  double sent_s = 0;
};

// The meeting's microphone (44.1 kHz, 10 ms blocks) and system audio (48 kHz, 20 ms blocks) sent
// together from one thread, in step with the fake clock; both are quiet for 30 s of every 5 minutes.
class SoakSources final : public audio::SourceFactory {
 public:
  explicit SoakSources(Soak& soak) : soak_(soak) {}

  audio::Result<audio::StartedSource> start_microphone(audio::SourceContext context, std::optional<std::string>) override {
    return audio::spawn_source({"quorella-microfono", "No se pudo arrancar: ", "No llegó a arrancar."},
                               [this, context = std::move(context)](audio::FirstReport& report) mutable {
                                 report.succeeded("Micrófono sintético");
                                 run(context);
                               });
  }
  audio::Result<audio::StartedSource> start_system(audio::SourceContext context) override {
    return audio::spawn_source({"quorella-audio-sistema", "No se pudo arrancar: ", "No llegó a arrancar."},
                               [context = std::move(context)](audio::FirstReport& report) mutable {
                                 report.succeeded("Audio del sistema sintético");
                                 context.sender.release();  // the microphone thread sends both
                                 while (!context.stop->load()) std::this_thread::sleep_for(5ms);
                               });
  }

 private:
  void run(audio::SourceContext& context) {
    bench::Meeting meeting(44'100, 441, 48'000, 960);
    const auto total_ms = static_cast<std::int64_t>(soak_.minutes * 60'000);
    soak_.clock->sender_is_this_thread();
    for (std::int64_t ms = 0; ms < total_ms && !context.stop->load(); ms += 20) {
      // Never more than about a second of audio ahead of the mixing thread.
      while (soak_.chunks_sent.load() > soak_.clock->chunks_taken() + 150 && !context.stop->load() &&
             !soak_.events->failed()) {
        std::this_thread::sleep_for(1ms);
      }
      for (int half = 0; half < 2; ++half) {
        const auto block = meeting.microphone.next(bench::activity(static_cast<double>(ms + 10 * half) / 1000.0).microphone);
        context.sender.send(audio::Chunk{std::vector<float>(block.begin(), block.end()), 44'100, audio::kMicrophoneSource});
      }
      const auto block = meeting.system.next(bench::activity(static_cast<double>(ms) / 1000.0).system);
      context.sender.send(audio::Chunk{std::vector<float>(block.begin(), block.end()), 48'000, audio::kSystemSource});
      soak_.chunks_sent += 3;
      soak_.clock->advance(20ms);
      soak_.sent_s = static_cast<double>(ms + 20) / 1000.0;
      if ((ms + 20) % 60'000 == 0) soak_.rss.push_back(rss_mb());
    }
    soak_.done = true;
    while (!context.stop->load()) std::this_thread::sleep_for(5ms);
  }
  Soak& soak_;
};

// Decodes the whole file; the decoded samples per channel, or -1 when the decoder failed.
long long decoded_samples(const fs::path& path, long& rate) {
  mpg123_handle* handle = mpg123_new(nullptr, nullptr);
  if (handle == nullptr || mpg123_open(handle, path.c_str()) != MPG123_OK) return -1;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK) return -1;
  std::vector<unsigned char> buffer(1 << 16);
  long long bytes = 0;
  int result;
  do {
    std::size_t got = 0;
    result = mpg123_read(handle, buffer.data(), buffer.size(), &got);
    bytes += static_cast<long long>(got);
  } while (result == MPG123_OK);
  mpg123_close(handle);
  mpg123_delete(handle);
  if (result != MPG123_DONE) return -1;
  return bytes / (channels * mpg123_encsize(encoding));
}

}  // namespace

int main(int argc, char** argv) {
  Soak soak;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) soak.minutes = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--warm-up") == 0 && i + 1 < argc) soak.warm_up = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--minutes N] [--warm-up M]\n", argv[0]);
      return 2;
    }
  }
  const fs::path data = fs::temp_directory_path() / ("quorella-soak-" + std::to_string(getpid()));
  auto sources = std::make_shared<SoakSources>(soak);
  audio::StartOptions options;
  options.includeSystemAudio = true;
  options.trimSilence = true;
  std::printf("soak: %.0f min of two-source meeting audio through AudioState, trimming on\n", soak.minutes);
  const auto began = std::chrono::steady_clock::now();
  audio::Result<audio::Finished> finished = std::unexpected(audio::Error{});
  {
    audio::AudioState state(data, soak.events, sources, soak.clock);
    auto started = state.start(options);
    if (!started) {
      std::fprintf(stderr, "start: %s\n", started.error().text.c_str());
      return 1;
    }
    while (!soak.done && !soak.events->failed()) std::this_thread::sleep_for(50ms);
    // Let the mixing thread take the last audio before stopping (stop then drains the mixer).
    while (soak.clock->chunks_taken() < soak.chunks_sent.load() && !soak.events->failed()) {
      std::this_thread::sleep_for(5ms);
    }
    finished = state.stop();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!finished) {
    std::fprintf(stderr, "stop: %s\n", finished.error().text.c_str());
    return 1;
  }
  const fs::path mp3 = data / "recordings" / (finished->id + ".mp3");
  long rate = 0;
  const long long decoded = decoded_samples(mp3, rate);
  std::error_code ignored;
  fs::remove_all(data, ignored);

  bool ok = true;
  std::printf("wall time %.0f s (%.0fx real time); MP3 %.1f MB\n", wall, soak.sent_s / wall,
              static_cast<double>(finished->bytes) / 1e6);
  std::printf("resident memory each audio minute (MB):");
  for (std::size_t i = 0; i < soak.rss.size(); ++i) std::printf("%s%.1f", i % 20 == 0 ? "\n  " : " ", soak.rss[i]);
  std::printf("\n");
  // The trimmer holds up to 20 s of quiet audio (about 4 MB) while it decides, so a single sample
  // depends on where in a silence it falls: memory is compared as the highest sample of each
  // 10-minute block (several whole talk-and-silence cycles), first block after the warm-up
  // against the last one.
  const auto warm = static_cast<std::size_t>(soak.warm_up);
  constexpr std::size_t BLOCK = 10;
  if (soak.rss.size() >= warm + 2 * BLOCK) {
    const auto block_max = [&](std::size_t from) {
      return *std::max_element(soak.rss.begin() + static_cast<std::ptrdiff_t>(from),
                               soak.rss.begin() + static_cast<std::ptrdiff_t>(from + BLOCK));
    };
    const double first_block = block_max(warm), last_block = block_max(soak.rss.size() - BLOCK);
    const double max = *std::max_element(soak.rss.begin(), soak.rss.end());
    std::printf("RSS: first %.1f MB, last %.1f MB, max %.1f MB; highest of the first 10 min after the %zu min warm-up %.1f MB, "
                "of the last 10 min %.1f MB (growth %+.2f MB, limit +2 MB)\n",
                soak.rss.front(), soak.rss.back(), max, warm, first_block, last_block, last_block - first_block);
    ok = ok && last_block - first_block <= 2.0;
  } else {
    std::printf("too short for a memory verdict (needs the warm-up and 20 minutes)\n");
  }
  const double sent = soak.sent_s;
  const double accounted = finished->seconds + finished->trimmedSeconds;
  std::printf("audio: %.1f s sent, %.1f s encoded + %.1f s trimmed = %.1f s (difference %.3f s)\n", sent,
              finished->seconds, finished->trimmedSeconds, accounted, accounted - sent);
  ok = ok && std::fabs(accounted - sent) <= 0.5;
  const double decoded_s = decoded < 0 || rate == 0 ? -1.0 : static_cast<double>(decoded) / rate;
  std::printf("decoded: %.3f s at %ld Hz (encoded %.3f s; the decoder adds the codec delay of 1105 samples and the last frame's padding)\n",
              decoded_s, rate, finished->seconds);
  ok = ok && decoded >= 0 && std::fabs(decoded_s - finished->seconds - 1105.0 / 48'000.0) <= 2 * 1152.0 / 48'000.0;
  std::printf("soak %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
