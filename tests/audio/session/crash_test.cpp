// Crash trials: a real recording process is killed with SIGKILL at random moments; every time,
// what it leaves must be a usable recording: an MP3 file that decodes up to its last complete
// frame, a sidecar that reads back with `finished` false and a `seconds` at most about 5 s behind
// the audio in the file, and pending_recordings listing it with the length the file holds
// (within a frame), written back into its sidecar.
//
// QUORELLA_CRASH_TRIALS (default 40) sets the number of trials, QUORELLA_CRASH_SEED the seed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "audio/commands/handlers.hpp"
#include "audio/store/store.hpp"
#include "support/mp3.hpp"

extern char** environ;

namespace quorella::audio {
namespace {

constexpr double kSpeed = 4.0;             // the child records 4 s of audio per real second
constexpr std::size_t kFrameBytes = 192;   // 64 kbit/s, 48 kHz, no padding
constexpr std::size_t kFrameSamples = 1152;
constexpr double kFrameSeconds = kFrameSamples / 48'000.0;
constexpr double kCheckpointLagLimit = 5.5;  // checkpoints every 5 s, plus the window being cut
// The encoder keeps up to about 0.1 s of accepted samples for its look-ahead until the next frames
// (or the final flush) are produced: a checkpoint may count them before they are in the file.
constexpr double kEncoderHold = 0.15;

struct Trial {
  int number = 0;
  double kill_after_s = 0;  // real seconds between the start and the kill
  std::string problem;      // empty when the trial passed
  double lag = 0;           // audio in the file minus the sidecar's seconds
  double audio = 0;         // seconds of audio in the file
};

// Starts the child, waits for its identifier, kills it after `delay` and checks what is left.
Trial run_trial(int number, double delay) {
  Trial t{number, delay, {}, 0, 0};
  test::TempDir dir;
  int out[2];
  if (::pipe(out) != 0) return t.problem = "pipe", t;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = QUORELLA_CRASH_RECORDER, data = dir.path().string(), speed = std::to_string(kSpeed);
  char* argv[] = {program.data(), data.data(), speed.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return t.problem = "spawn failed", t;
  }

  std::string id;
  pollfd wait_for_id{out[0], POLLIN, 0};
  while (id.find('\n') == std::string::npos && ::poll(&wait_for_id, 1, 60'000) > 0) {
    char buffer[128];
    const auto n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    id.append(buffer, static_cast<std::size_t>(n));
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(started + std::chrono::duration<double>(delay));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  if (id.empty() || id.back() != '\n') return t.problem = "the recording did not start", t;
  id.pop_back();

  const auto recordings = dir / "recordings";
  const auto mp3 = store::audio_path(recordings, id);
  std::error_code error;
  const auto size = std::filesystem::file_size(mp3, error);
  if (error) return t.problem = "no MP3 file", t;
  auto decoded = test::decode_mp3(mp3);
  if (!decoded) return t.problem = "MP3 does not decode: " + decoded.error(), t;
  if (decoded->frames != size / kFrameBytes) {
    return t.problem = "decoded " + std::to_string(decoded->frames) + " frames of " + std::to_string(size / kFrameBytes) +
                       " complete ones", t;
  }
  if (size > 0 && !(decoded->mpeg1 && decoded->layer3 && decoded->mono && decoded->constant_bitrate)) {
    return t.problem = "frames are not the writer's format", t;
  }
  t.audio = static_cast<double>(decoded->frames * kFrameSamples) / 48'000.0;

  auto meta = store::read_meta(recordings, id);
  if (!meta) return t.problem = "sidecar: " + meta.error().text, t;
  if (meta->finished) return t.problem = "sidecar says finished", t;
  t.lag = t.audio - meta->seconds;
  if (meta->seconds > t.audio + kEncoderHold) return t.problem = "sidecar claims more audio than the file holds: " + std::to_string(meta->seconds) + " > " + std::to_string(t.audio), t;
  if (t.lag > kCheckpointLagLimit) return t.problem = "sidecar " + std::to_string(t.lag) + " s behind the audio", t;
  // The writer holds about 1 s of audio before its first frames reach the file. The child's pace is
  // wall time, which a loaded machine may not give it: only a kill after 10 s of recording (2.5 s of
  // real time, ten times the writer's hold) must find audio in the file.
  if (delay * kSpeed >= 10.0 && size == 0) return t.problem = "no audio reached the file", t;

  auto pending = pending_recordings(dir.path(), store::now_ms());
  if (!pending) return t.problem = "pending_recordings: " + pending.error().text, t;
  const auto found = std::find_if(pending->begin(), pending->end(), [&](const RecordingMeta& m) { return m.id == id; });
  const bool listed = found != pending->end();
  if (listed != (size > 0)) return t.problem = listed ? "an empty file was listed" : "not listed", t;
  if (!listed) return t;
  // Recovered: the list shows the audio the file holds (within a frame), and says so from then on.
  if (found->finished) return t.problem = "listed as finished", t;
  if (std::abs(found->seconds - t.audio) > kFrameSeconds) {
    return t.problem = "listed " + std::to_string(found->seconds) + " s, the file holds " + std::to_string(t.audio) + " s", t;
  }
  auto corrected = store::read_meta(recordings, id);
  if (!corrected || corrected->seconds != found->seconds || corrected->finished) return t.problem = "sidecar not corrected", t;
  return t;
}

TEST(CrashTrials, KillingARecordingAtRandomMomentsNeverLosesIt) {
  const int trials = std::getenv("QUORELLA_CRASH_TRIALS") ? std::atoi(std::getenv("QUORELLA_CRASH_TRIALS")) : 40;
  const unsigned seed =
      std::getenv("QUORELLA_CRASH_SEED") ? static_cast<unsigned>(std::atoll(std::getenv("QUORELLA_CRASH_SEED"))) : std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> delay(0.1, 4.5);  // 0.4 s to 18 s of recording
  std::vector<double> delays(static_cast<std::size_t>(trials));
  for (auto& d : delays) d = delay(random);

  std::vector<Trial> results(delays.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < delays.size();) results[i] = run_trial(static_cast<int>(i), delays[i]);
    });
  }
  for (auto& w : workers) w.join();

  int failures = 0;
  double max_lag = 0, max_audio = 0;
  for (const auto& t : results) {
    max_lag = std::max(max_lag, t.lag);
    max_audio = std::max(max_audio, t.audio);
    if (!t.problem.empty()) {
      ++failures;
      ADD_FAILURE() << "trial " << t.number << " (killed after " << t.kill_after_s * kSpeed << " s of recording): " << t.problem;
    }
  }
  std::cout << "[crash trials] seed " << seed << ": " << trials << " trials, " << failures
            << " failures; longest recording " << max_audio << " s; sidecar at most " << max_lag
            << " s behind the audio in the file\n";
}

}  // namespace
}  // namespace quorella::audio
