// Recording benchmark: a whole recording through AudioState (capture threads, chunk channel,
// mixing thread with its ticks and checkpoints, MP3 file), fed by two scripted sources (a 44.1 kHz
// microphone in 20 ms blocks and a 48 kHz system source in 20 ms blocks) paced at `speed` times
// real time on a clock running just as fast. Measures the CPU time of the mixing thread
// "quorella-mezcla" and compares it with the MP3 writer alone encoding the same length of audio
// in the same run: the ratio is what resampling, mixing, the channel, events and checkpoints add.
//
//   quorella_bench_recording [--minutes N] [--speed S]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "audio/pipeline/encoder.hpp"
#include "audio/session/recorder.hpp"
#include "support/fake_clock.hpp"
#include "support/scripted_sources.hpp"

namespace fs = std::filesystem;
using namespace quorella;

namespace {

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds (user + system) of this process's thread named `name`, from /proc; -1 if none.
double thread_cpu_seconds(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  double found = -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    found = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return found;
}

class Counter final : public EventSink {
 public:
  std::atomic<int> ticks{0};
  void emit(std::string_view event, std::string) override {
    if (event == "recording-tick") ++ticks;
  }
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10, speed = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--minutes")) minutes = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--speed")) speed = std::atof(argv[i + 1]);
  }
  char pattern[] = "/tmp/quorella-bench-XXXXXX";
  const fs::path dir = mkdtemp(pattern);

  const auto blocks = static_cast<std::size_t>(minutes * 60 * 50);  // 20 ms blocks
  auto sources = test::paced_tones(speed, 882, blocks);

  auto events = std::make_shared<Counter>();
  double mixing_cpu = -1;
  audio::Finished finished;
  const auto wall_start = std::chrono::steady_clock::now();
  {
    audio::AudioState state(dir, events, sources, std::make_shared<test::ScaledClock>(speed));
    audio::StartOptions options;
    options.includeSystemAudio = true;
    auto started = state.start(options);
    if (!started) {
      std::fprintf(stderr, "start: %s\n", started.error().text.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(minutes * 60 / speed + 0.5));
    mixing_cpu = thread_cpu_seconds("quorella-mezcla");
    auto result = state.stop();
    if (!result) {
      std::fprintf(stderr, "stop: %s\n", result.error().text.c_str());
      return 1;
    }
    finished = *result;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  // The peer: the MP3 writer alone, same length of 48 kHz audio in 200 ms blocks.
  double encoder_cpu = 0;
  {
    auto writer = audio::Mp3Writer::create(dir / "peer.mp3");
    if (!writer) return 1;
    auto sample = test::tone(48'000, 0.3f, 440.0);
    std::vector<float> block(9'600);
    std::uint64_t index = 0;
    const double before = cpu_seconds();
    for (std::size_t n = 0; n < static_cast<std::size_t>(minutes * 60 * 5); ++n) {
      for (auto& s : block) s = sample(index++);
      if (!writer->write(block)) return 1;
    }
    if (!std::move(*writer).finish()) return 1;
    encoder_cpu = cpu_seconds() - before;
  }
  fs::remove_all(dir);

  const double per_hour = 60.0 / minutes;
  std::printf("recording of %.1f audio minutes at %.0fx real time (wall %.1f s)\n", minutes, speed, wall);
  std::printf("  recorded %.2f s, %llu bytes, %d ticks\n", finished.seconds,
              static_cast<unsigned long long>(finished.bytes), events->ticks.load());
  std::printf("  mixing thread: %.2f CPU s per audio hour\n", mixing_cpu * per_hour);
  std::printf("  MP3 writer alone: %.2f CPU s per audio hour\n", encoder_cpu * per_hour);
  std::printf("  ratio mixing thread / writer alone: %.2f\n", mixing_cpu / encoder_cpu);
  return 0;
}
