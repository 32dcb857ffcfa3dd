// Durability of a recording: power cuts at every point of a recording, on a file system that
// forgets what was not synced (support/power_cut_fs.hpp), and full or read-only disks met by a
// running engine.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <numbers>
#include <random>
#include <system_error>

#include "audio/session/recorder.hpp"
#include "audio/store/store.hpp"
#include "support/engine_fakes.hpp"
#include "support/fake_clock.hpp"
#include "support/mp3.hpp"
#include "support/power_cut_fs.hpp"
#include "support/scripted_sources.hpp"

namespace quorella::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PowerCutFileSystem;

// The encoder keeps up to about 0.1 s of accepted samples for its look-ahead: a checkpoint counts
// them before their frames are in the file.
constexpr double kEncoderHold = 0.15;

std::string os_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// What the engine had promised when the operations so far were done: the sidecar of the last
// save that returned.
struct Promise {
  std::size_t from_point;
  RecordingMeta meta;
};

// A recording made as AudioState makes it (writer, first sidecar, mixing loop with its
// checkpoints every 5 s, finish, final sidecar), driven step by step on a fake clock, every file
// operation going through the power-cut file system.
struct CutRecording {
  test::TempDir data;
  fs::path dir;
  std::shared_ptr<PowerCutFileSystem> files = std::make_shared<PowerCutFileSystem>();
  std::vector<Promise> promises;
  std::string final_audio;
  double final_seconds = 0;

  void promise() {
    auto meta = store::read_meta(dir, "r");
    ASSERT_TRUE(meta) << meta.error();
    if (promises.empty() || promises.back().meta.seconds != meta->seconds || promises.back().meta.finished != meta->finished) {
      promises.push_back({files->points(), *meta});
    }
  }

  void record(double seconds) {
    dir = *store::dir(data.path());
    auto writer = Mp3Writer::create(store::audio_path(dir, "r"), files);
    ASSERT_TRUE(writer) << writer.error();
    RecordingMeta meta{"r", 1'700'000'000'000, 0.0, 0, false, true};
    ASSERT_TRUE(store::save_meta(dir, meta, files));
    promise();
    auto clock = std::make_shared<test::FakeClock>();
    MixingLoop loop(MixingSetup{nullptr, ChunkReceiver{}, std::move(*writer), dir, meta, nullptr, make_stop_flag(), true,
                                clock, files});
    // Speech-like bursts on the microphone, a steady quieter system source; 100 ms chunks.
    std::uint64_t n = 0;
    for (int chunk = 0; chunk < static_cast<int>(seconds * 10); ++chunk) {
      clock->advance(100ms);
      for (std::uint8_t source : {kMicrophoneSource, kSystemSource}) {
        Chunk c{std::vector<float>(4800), 48'000, source};
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
          const double t = static_cast<double>(n + i) / 48'000.0;
          const double burst = std::fmod(t, 3.0) < 2.0 ? 0.4 : 0.01;
          c.samples[i] = static_cast<float>((source == kMicrophoneSource ? burst : 0.05) *
                                            std::sin(2 * std::numbers::pi * (source ? 1000.0 : 220.0) * t));
        }
        ASSERT_TRUE(loop.step(&c));
      }
      n += 4800;
      promise();
    }
    auto recorded = loop.finish();
    ASSERT_TRUE(recorded) << recorded.error();
    final_seconds = recorded->seconds;
    meta.seconds = recorded->seconds;
    meta.finished = true;
    ASSERT_TRUE(store::save_meta(dir, meta, files));
    promise();
    final_audio = test::read_text(store::audio_path(dir, "r"));
  }

  const Promise* promised_at(std::size_t point) const {
    const Promise* last = nullptr;
    for (const auto& p : promises) {
      if (p.from_point <= point) last = &p;
    }
    return last;
  }
};

// A power cut at any point of a recording leaves, once recovered by the store, the audio up to
// the last checkpoint: the MP3 on the disk is a clean prefix of the whole recording's, holds at
// least what the last saved sidecar counted, decodes, and is listed with the length it holds
// (finished, with the final length, once the final sidecar was saved).
TEST(PowerCut, EveryCheckpointSurvivesACutAtAnyPoint) {
  CutRecording r;
  ASSERT_NO_FATAL_FAILURE(r.record(21.0));
  ASSERT_GE(r.promises.size(), 6u) << "start, four checkpoints and the stop";
  std::mt19937 random(17);
  std::size_t tried = 0;
  test::TempDir disks;
  for (std::size_t point = 0; point <= r.files->points(); ++point) {
    for (const auto cut : PowerCutFileSystem::CUTS) {
      SCOPED_TRACE("point " + std::to_string(point) + " of " + std::to_string(r.files->points()) + ", cut " +
                   std::to_string(static_cast<int>(cut)));
      const fs::path disk = disks / std::to_string(tried++);
      r.files->restore(point, cut, disk, random);
      const Promise* promised = r.promised_at(point);
      auto listed = store::list(disk);
      ASSERT_TRUE(listed) << listed.error();
      if (promised == nullptr) continue;  // cut during the start: nothing was promised yet

      const std::string audio = test::read_text(store::audio_path(disk, "r"));
      EXPECT_EQ(r.final_audio.compare(0, audio.size(), audio), 0) << "not a prefix of the recording";
      auto file = store::open_regular(store::audio_path(disk, "r"));
      ASSERT_TRUE(file);
      const auto held = store::count_frames(file->get());
      ASSERT_TRUE(held);
      EXPECT_GE(held->seconds(), promised->meta.seconds - kEncoderHold);
      if (promised->meta.seconds == 0.0 && audio.empty()) {
        EXPECT_TRUE(listed->empty());  // started, no audio yet: nothing to offer
        continue;
      }
      ASSERT_EQ(listed->size(), 1u);
      const auto& found = listed->front();
      EXPECT_EQ(found.startedAtMs, promised->meta.startedAtMs);
      if (found.finished) {
        EXPECT_EQ(found.seconds, r.final_seconds);
        EXPECT_EQ(audio, r.final_audio);
      } else {
        EXPECT_FALSE(promised->meta.finished);
        EXPECT_NEAR(found.seconds, held->seconds(), 1e-9);
      }
      auto decoded = test::decode_mp3(store::audio_path(disk, "r"));
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_GE(decoded->seconds(), promised->meta.seconds - kEncoderHold);
      fs::remove_all(disk);
    }
  }
  std::cout << "power cuts tried: " << tried << " (" << r.files->points() + 1 << " points x "
            << std::size(PowerCutFileSystem::CUTS) << " ways)\n";
}

// A full or read-only disk met by the engine: the start is refused with the engine's Spanish
// text and leaves nothing; a checkpoint that cannot be saved is tried again and loses nothing;
// in every case a recording made before is untouched.
TEST(DiskFaults, AreReportedAndLoseNothingMadeBefore) {
  using Op = PowerCutFileSystem::Op;
  struct Case {
    const char* name;
    Op op;
    const char* suffix;
    int error;
    bool at_start;          // the fault is there from the start (else it comes once the recording runs)
    std::string start_error;  // empty: the start succeeds
    bool stop_ok;
  };
  const Case cases[] = {
      {"read-only folder", Op::create, ".mp3", EROFS, true, "No se pudo crear el archivo de la grabación: " + os_text(EROFS), false},
      {"disk full at the first sidecar", Op::append, ".json.tmp", ENOSPC, true, "No pudimos anotar la grabación: " + os_text(ENOSPC), false},
      {"first sidecar cannot be synced", Op::sync, ".json.tmp", EIO, true, "No pudimos anotar la grabación: " + os_text(EIO), false},
      {"disk full at a checkpoint", Op::append, ".json.tmp", ENOSPC, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    auto files = std::make_shared<PowerCutFileSystem>();
    auto clock = std::make_shared<test::ScaledClock>(20.0);
    auto events = std::make_shared<test::EventLog>();
    auto sources = test::paced_tones(20.0, 441, 0);
    AudioState state(data.path(), events, sources, clock, files);
    StartOptions options;
    options.includeSystemAudio = true;

    // The recording made before.
    auto before = state.start(options);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(events->wait_for("recording-tick", 8));
    auto kept = state.stop();
    ASSERT_TRUE(kept) << kept.error();
    const fs::path dir = data / "recordings";
    const std::string kept_audio = test::read_text(store::audio_path(dir, kept->id));
    const std::string kept_meta = test::read_text(store::meta_path(dir, kept->id));
    events->clear();

    if (c.at_start) files->fail(c.op, c.suffix, c.error);
    auto started = state.start(options);
    if (!c.start_error.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), (Error{ErrorCode::io, c.start_error}));
      EXPECT_FALSE(state.is_recording());
    } else {
      ASSERT_TRUE(started) << started.error();
      files->fail(c.op, c.suffix, c.error, 1);
      ASSERT_TRUE(events->wait_for("recording-tick", 15));  // 15 s of audio: past a few checkpoints
      auto stopped = state.stop();
      EXPECT_EQ(stopped.has_value(), c.stop_ok) << (stopped ? "" : stopped.error().text);
      EXPECT_EQ(events->count("recording-failed"), 0u);
    }
    files->stop_failing();

    auto listed = store::list(dir);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), c.start_error.empty() ? 2u : 1u);
    EXPECT_EQ(listed->back().id, kept->id);
    EXPECT_EQ(test::read_text(store::audio_path(dir, kept->id)), kept_audio);
    EXPECT_EQ(test::read_text(store::meta_path(dir, kept->id)), kept_meta);
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++names;
    EXPECT_EQ(names, 2 * listed->size()) << "nothing of a refused start or of a failed save stays behind";
  }
}

}  // namespace
}  // namespace quorella::audio
