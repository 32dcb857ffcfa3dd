// The recording controller: the mixing loop on a fake clock (ticks, levels, the silent-system
// warning, trimming, write failures), and AudioState with scripted sources on real threads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "audio/session/recorder.hpp"
#include "audio/store/store.hpp"
#include "support/engine_fakes.hpp"
#include "support/fake_clock.hpp"
#include "support/mp3.hpp"
#include "support/scripted_sources.hpp"

namespace quorella::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EventLog;
using test::FakeClock;
using test::SourceScript;
using test::StartBehaviour;

// ---------------------------------------------------------------------------------------------
// The mixing loop, driven step by step on a fake clock.

struct Loop {
  // Members are destroyed in reverse order, so the loop and its writer go before the folder that
  // holds their file.
  test::TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  StopFlag stop = make_stop_flag();
  std::vector<Notice> notices;
  std::unique_ptr<MixingLoop> loop;

  // Builds the loop around a real MP3 writer. `target` replaces the audio file, as with /dev/full,
  // while the sidecar still goes to `dir` as r.json. A writer that cannot be created throws,
  // because a constructor has no result to return.
  explicit Loop(bool system_audio, bool trim = false, std::optional<std::filesystem::path> target = std::nullopt) {
    auto writer = Mp3Writer::create(target.value_or(dir / "r.mp3"));
    if (!writer) throw std::runtime_error(writer.error());
    // `system_audio` reaches the loop through this record alone, so it also decides whether the
    // silent-system warning is armed.
    RecordingMeta meta{"r", 1, 0.0, 0, false, system_audio};
    // The lambda keeps `this`, so a Loop has to stay where it was built.
    Notifier notify = [this](const Notice& n) { notices.push_back(n); };
    loop = std::make_unique<MixingLoop>(
        MixingSetup{events, ChunkReceiver{}, std::move(*writer), dir.path(), meta, notify, stop, trim, clock, nullptr});
  }

  // 200 ms of audio from the microphone (and the system, when given), in halves taking turns
  // as two live sources would, one step per chunk.
  Result<void> feed(float microphone, std::optional<float> system = std::nullopt) {
    for (int half = 0; half < 2; ++half) {
      // Time moves before the chunks are handed over, so a chunk arrives at the end of the 100 ms
      // it covers, and both sources share the same instant.
      clock->advance(100ms);
      // With a constant sample value the window's RMS equals that value, so a test sets the level
      // directly.
      Chunk mic{std::vector<float>(WINDOW_SAMPLES / 2, microphone), 48'000, kMicrophoneSource};
      if (auto r = loop->step(&mic); !r) return r;
      if (system) {
        Chunk sys{std::vector<float>(WINDOW_SAMPLES / 2, *system), 48'000, kSystemSource};
        if (auto r = loop->step(&sys); !r) return r;
      }
    }
    return {};
  }

  // Parses the ticks still in the log, oldest first. A test that calls this repeatedly has to
  // clear the log in between, or it meets the same ticks again.
  std::vector<json> ticks() const {
    std::vector<json> parsed;
    for (const auto& p : events->payloads("recording-tick")) parsed.push_back(json::parse(p));
    return parsed;
  }
};

TEST(MixingLoop, TicksOnTheWholeSecondsWithoutAnyAudio) {
  Loop t(false);
  // Steps at uneven times (time-outs of the chunk wait), then a stall of 2.3 s: one tick per whole
  // second that passed a step, none made up after the stall, and the next back on the grid.
  for (int i = 0; i < 50; ++i) {  // 3.5 s in steps of 70 ms
    // 70 ms does not divide a second, so a tick comes at the first step past each whole one: step
    // 15 at 1.05 s, step 29 at 2.03 s, step 43 at 3.01 s.
    t.clock->advance(70ms);
    ASSERT_TRUE(t.loop->step(nullptr));
  }
  // The stall jumps from 3.5 s over the marks at 4 and 5 s. Both fold into one tick at 5.8 s, and
  // the next falls at 6.0 s, not a full second later at 6.8 s.
  t.clock->advance(2300ms);  // 5.8 s
  ASSERT_TRUE(t.loop->step(nullptr));
  for (int i = 0; i < 4; ++i) {  // to 6.2 s
    t.clock->advance(100ms);
    ASSERT_TRUE(t.loop->step(nullptr));
  }
  const auto ticks = t.ticks();
  const std::vector<double> due = {1.05, 2.03, 3.01, 5.8, 6.0};
  ASSERT_EQ(ticks.size(), due.size());
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_NEAR(ticks[i]["elapsedSeconds"].get<double>(), due[i], 1e-9) << i;
    EXPECT_EQ(ticks[i]["seconds"], 0.0);
    EXPECT_EQ(ticks[i]["microphoneLevel"], 0.0);
    EXPECT_EQ(ticks[i]["systemLevel"], 0.0);
  }
  // Compares the raw text, since parsed JSON would hide the order of the fields and the way
  // numbers are written.
  EXPECT_EQ(t.events->payloads("recording-tick")[0],
            R"({"seconds":0.0,"elapsedSeconds":1.05,"microphoneLevel":0.0,"systemLevel":0.0})");
}

TEST(MixingLoop, AClockRoundingEachTickShowsEverySecondOnce) {
  Loop t(true);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(t.feed(0.05f, 0.05f));  // 10 s in chunks of 100 ms
  const auto ticks = t.ticks();
  ASSERT_EQ(ticks.size(), 10u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    // Rounds as a clock display would. Ticks that drifted by half a second would make it show a
    // number twice or skip one.
    EXPECT_EQ(std::lround(ticks[i]["elapsedSeconds"].get<double>()), long(i + 1));
  }
}

TEST(MixingLoop, ATickCarriesThePeakOfItsWholePeriod) {
  Loop t(true);
  // Five feeds make up the first second, and the peak comes in the first of them. The tick must
  // show 0.1 x 6 = 0.6; the latest level alone would give 0.06.
  ASSERT_TRUE(t.feed(0.1f, 0.05f));  // a loud first 200 ms
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.feed(0.01f, 0.01f));  // then quiet to 1 s
  ASSERT_TRUE(t.feed(0.01f, 0.01f));  // and 200 ms quiet past it
  const auto ticks = t.ticks();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_NEAR(ticks[0]["microphoneLevel"].get<double>(), 0.6, 1e-5);
  EXPECT_NEAR(ticks[0]["systemLevel"].get<double>(), 0.3, 1e-5);
}

TEST(MixingLoop, LevelsAreTheHighestWindowRmsTimesSixClampedToOne) {
  struct Case {
    float rms;
    float shown;
  };
  // 1/6 is the smallest RMS that reaches full scale, and 0.5 would give 3.0 without the clamp. The
  // system source gets half of each value, so for 1/6 it shows 0.5.
  for (const Case c : {Case{0.1f, 0.6f}, Case{1.0f / 6.0f, 1.0f}, Case{0.5f, 1.0f}, Case{0.05f, 0.3f}}) {
    Loop t(true);
    ASSERT_TRUE(t.feed(c.rms, c.rms / 2));
    // Together with the 200 ms from feed this makes one second, so the tick falls due on a step
    // that carries no audio.
    t.clock->advance(800ms);
    ASSERT_TRUE(t.loop->step(nullptr));
    const auto ticks = t.ticks();
    ASSERT_FALSE(ticks.empty());
    EXPECT_NEAR(ticks.back()["microphoneLevel"].get<double>(), c.shown, 1e-5) << c.rms;
    EXPECT_NEAR(ticks.back()["systemLevel"].get<double>(), std::min(1.0f, c.rms / 2 * 6), 1e-5) << c.rms;
    // The accumulators start again after each tick.
    t.clock->advance(1s);
    ASSERT_TRUE(t.loop->step(nullptr));
    EXPECT_EQ(t.ticks().back()["microphoneLevel"], 0.0);
  }
  // NaN has to become zero because the level is sent as JSON, which has no way to write it.
  EXPECT_EQ(scaled_level(std::nanf("")), 0.0f);
}

TEST(MixingLoop, SilentSystemAudioWarnsExactlyOnceAfterThirtySeconds) {
  Loop t(true);
  double warned_at = -1;
  for (int i = 1; i <= 300; ++i) {  // 60 s of a speaking microphone and a mute system
    ASSERT_TRUE(t.feed(0.2f, 0.0f));
    if (warned_at < 0 && !t.notices.empty()) warned_at = 0.2 * i;
  }
  // The run lasts 60 s, long enough for a second warning if the timer simply started over after
  // the first.
  ASSERT_EQ(t.notices.size(), 1u);
  EXPECT_GE(warned_at, 30.0);
  EXPECT_LE(warned_at, 30.5);
  const Notice& n = t.notices[0];
  EXPECT_EQ(to_compact_json(n),
            R"({"source":"system","device":null,"code":"system_silent","message":"Llevamos medio minuto sin recibir nada del audio de la )"
            R"(reunión. Si ya hay alguien hablando, revisa en la configuración de sonido que la salida sea la que )"
            R"(estás usando y que su volumen no esté silenciado ni al mínimo.",)"
            R"("kind":"warning","settings":true})");
}

TEST(MixingLoop, NoSilentSystemWarningWhenTheSystemIsHeardAbsentOrNotRecorded) {
  {
    Loop heard(true);  // quiet, but not silent: any sound restarts the timer
    // 250 rounds are 50 s, well past the 30 s after which a mute system would warn.
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(heard.feed(0.2f, 0.001f));
    EXPECT_TRUE(heard.notices.empty());
  }
  {
    Loop absent(true);  // system audio started but no samples ever came
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(absent.feed(0.2f));
    EXPECT_TRUE(absent.notices.empty());
  }
  {
    Loop disarmed(false);  // the recording has no system audio: the warning is disarmed
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(disarmed.feed(0.2f, 0.0f));
    EXPECT_TRUE(disarmed.notices.empty());
  }
}

TEST(MixingLoop, TrimmingHoldsSecondsWhileElapsedSecondsGrows) {
  Loop t(false, /*trim=*/true);
  std::vector<std::pair<double, double>> at;  // (elapsed, seconds) of every tick
  for (int i = 0; i < 150; ++i) {             // 30 s below the loudness threshold
    ASSERT_TRUE(t.feed(0.001f));
    for (const auto& tick : t.ticks()) at.emplace_back(tick["elapsedSeconds"], tick["seconds"]);
    // The log is emptied each round so that a tick is collected once.
    t.events->clear();
  }
  ASSERT_FALSE(at.empty());
  for (const auto& [elapsed, seconds] : at) {
    // 101 windows of 0.2 s are 20.2 s. Until then they are all held and none counts as written.
    // The tiny margin absorbs rounding in the parsed time.
    if (elapsed < 20.2 - 1e-9) {
      EXPECT_EQ(seconds, 0.0) << "at " << elapsed;
    } else {
      EXPECT_EQ(seconds, 1.0) << "at " << elapsed;  // the 101st quiet window released 5 windows
    }
  }
  EXPECT_NEAR(at.back().first, 30.0, 0.26);
  // finish() also has to write the five windows still held by the trimmer; without them the total
  // would stay at 1.0 s.
  auto recorded = t.loop->finish();
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_DOUBLE_EQ(recorded->seconds, 2.0);          // 5 windows at each end of the stretch
  EXPECT_DOUBLE_EQ(recorded->trimmedSeconds, 28.0);  // everything between
}

TEST(MixingLoop, CheckpointsTheSidecarEveryFiveSeconds) {
  Loop t(false);
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(t.feed(0.2f));  // 4.8 s
  // The fixture saves no first sidecar, so r.json can only come from a checkpoint.
  EXPECT_FALSE(std::filesystem::exists(t.dir / "r.json"));
  ASSERT_TRUE(t.feed(0.2f));  // 5.0 s
  auto meta = store::read_meta(t.dir.path(), "r");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_FALSE(meta->finished);
  // 25 windows of 0.2 s: the one completed as the clock reaches 5.0 s has to be counted before the
  // sidecar is saved.
  EXPECT_DOUBLE_EQ(meta->seconds, 5.0);
  EXPECT_GT(meta->bytes, 0u) << "the writer was flushed before the sidecar was saved";
}

TEST(MixingLoop, AWriteErrorFailsTheRecordingOnce) {
  Loop t(false, false, "/dev/full");
  Result<void> result;
  // /dev/full can be opened but fails writes with ENOSPC. Encoded audio may sit in a buffer first,
  // so the error can surface some rounds in; 50 rounds, or 10 s, is the upper bound.
  for (int i = 0; i < 50 && result; ++i) result = t.feed(0.2f);
  ASSERT_FALSE(result.has_value()) << "writing to a full device must fail";
  EXPECT_EQ(result.error().code, ErrorCode::io);
  EXPECT_TRUE(result.error().text.starts_with("No se pudo escribir la grabación: ")) << result.error();
  EXPECT_TRUE(t.stop->load());
  ASSERT_EQ(t.events->count("recording-failed"), 1u);
  EXPECT_EQ(json::parse(t.events->payloads("recording-failed")[0]), json({{"message", result.error().text}}));
}

// ---------------------------------------------------------------------------------------------
// AudioState on real threads with scripted sources.

SourceScript speaking(std::size_t seconds, std::uint32_t rate = 48'000) {
  SourceScript script;
  script.rate = rate;
  // 441 samples at 44 100 Hz or 480 at 48 000 Hz, so 100 blocks make one second at either rate.
  script.block = rate / 100;  // 10 ms blocks
  script.blocks = seconds * 100;
  script.sample = test::tone(rate);
  return script;
}

struct Recorder {
  test::TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  // Shared with the state, so a test can still change the scripts after construction, up to the
  // start that uses them.
  std::shared_ptr<test::ScriptedSources> sources = std::make_shared<test::ScriptedSources>();
  // Declared last and so destroyed first: a recording still running is closed while its folder
  // exists.
  std::unique_ptr<AudioState> state;

  Recorder() { state = std::make_unique<AudioState>(dir.path(), events, sources, clock); }
  std::filesystem::path recordings() const { return dir / "recordings"; }
  // A missing folder counts as empty, so a check that nothing was left holds whether or not the
  // start got as far as creating it. Sorting is needed because directory order is unspecified.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(recordings())) return names;
    for (const auto& e : std::filesystem::directory_iterator(recordings())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

StartOptions options(bool system = false, bool trim = false) {
  StartOptions o;
  o.includeSystemAudio = system;
  o.trimSilence = trim;
  return o;
}

TEST(AudioState, RecordsStopsAndLeavesTheFinishedFiles) {
  Recorder r;
  r.sources->microphone = speaking(2, 44'100);
  auto started = r.state->start(options());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(std::regex_match(started->id, std::regex("[0-9a-f]+-[0-9a-f]+"))) << started->id;
  EXPECT_EQ(to_compact_json(*started),
            R"({"id":")" + started->id + R"(","systemAudio":false,"microphone":"Micrófono de prueba","warning":null})");
  // The sidecar has to be on the disk, marked unfinished, by the time start returns, so that a
  // process dying from here on leaves a recording that can be found.
  auto first = store::read_meta(r.recordings(), started->id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->finished);
  // Exact equality works because nothing advances the fake clock in this test.
  EXPECT_EQ(first->startedAtMs, r.clock->wall_ms());
  EXPECT_TRUE(r.state->is_recording());

  auto finished = r.state->stop();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(r.state->is_recording());
  EXPECT_EQ(finished->id, started->id);
  // The stop follows the start at once, yet the full 2 s are expected: audio still on its way has
  // to be mixed before the file is closed, and the change from 44.1 to 48 kHz must keep its
  // length.
  EXPECT_NEAR(finished->seconds, 2.0, 0.01);
  EXPECT_EQ(finished->trimmedSeconds, 0.0);
  EXPECT_EQ(finished->bytes, std::filesystem::file_size(r.recordings() / (started->id + ".mp3")));
  auto meta = store::read_meta(r.recordings(), started->id);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->finished);
  EXPECT_EQ(meta->seconds, finished->seconds);

  auto decoded = test::decode_mp3(r.recordings() / (started->id + ".mp3"));
  ASSERT_TRUE(decoded) << decoded.error();
  // An MP3 holds whole frames of 1152 samples, 24 ms at 48 kHz, and the encoder pads the ends,
  // hence the wider margin.
  EXPECT_NEAR(decoded->seconds(), 2.0, 0.1);
  EXPECT_EQ(r.state->stop().error(), (Error{ErrorCode::not_recording, "No hay ninguna grabación en curso."}));
}

// Linux keeps one folder per thread under /proc/self/task, whose comm file holds the name and a
// newline. The newline is dropped so that names can be compared whole.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    auto name = test::read_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST(AudioState, RecordingThreadsCarryTheirNames) {
  Recorder r;
  r.sources->microphone = speaking(1);
  r.sources->system = speaking(1);
  ASSERT_TRUE(r.state->start(options(true)));
  // Taken before the stop, while the recording's threads are still alive.
  const auto names = thread_names();
  for (const char* expected : {"quorella-mezcla", "quorella-microf", "quorella-audio-"}) {  // 15 bytes at most
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  ASSERT_TRUE(r.state->stop());
}

TEST(AudioState, ASecondStartIsRefusedAndLeavesTheFirstUntouched) {
  Recorder r;
  r.sources->microphone = speaking(1);
  auto first = r.state->start(options());
  ASSERT_TRUE(first);
  auto second = r.state->start(options(true));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (Error{ErrorCode::busy, "Ya hay una grabación en curso."}));
  EXPECT_EQ(r.sources->choices().size(), 1u) << "no source was started for the refused start";
  EXPECT_TRUE(r.state->is_recording());
  auto finished = r.state->stop();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->id, first->id);
  EXPECT_NEAR(finished->seconds, 1.0, 0.01);
  // These are the first recording's two files alone, so the refused start must not have created
  // any of its own.
  EXPECT_EQ(r.files(), (std::vector<std::string>{first->id + ".json", first->id + ".mp3"}));
}

TEST(AudioState, SystemAudioThatCannotStartLeavesAMicrophoneRecordingWithTheWarning) {
  Recorder r;
  r.sources->microphone = speaking(1);
  SourceScript failing;
  failing.start = StartBehaviour::Fail;
  failing.error = "No pudimos escuchar el audio del sistema (prueba)";
  r.sources->system = failing;
  auto started = r.state->start(options(true));
  ASSERT_TRUE(started) << started.error();
  // The failing source does not fail the start. Its text comes back as the warning, and
  // systemAudio tells what is really being captured, although system audio was asked for.
  EXPECT_FALSE(started->systemAudio);
  EXPECT_EQ(started->warning, "No pudimos escuchar el audio del sistema (prueba)");
  auto finished = r.state->stop();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_NEAR(finished->seconds, 1.0, 0.01);
  EXPECT_FALSE(store::read_meta(r.recordings(), started->id)->systemAudio);
  // The text already went back in the start's result, so no notice event repeats it.
  EXPECT_EQ(r.events->count("recording-notice"), 0u);
}

TEST(AudioState, BothSourcesAreMixedAndTheChoiceReachesTheMicrophone) {
  Recorder r;
  r.sources->microphone = speaking(1);
  SourceScript system = speaking(1, 48'000);
  system.sample = test::tone(48'000, 0.2f, 1000.0);
  audio::Notice hello{"system", std::nullopt, NoticeCode::output_switched,
                      "Cambiaste la salida de audio, seguimos grabando por la nueva.", NoticeKind::Info, false};
  system.notices = {hello};
  r.sources->system = system;
  StartOptions o = options(true);
  o.microphone = "pulse:usb-mic";
  auto started = r.state->start(o);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->systemAudio);
  EXPECT_FALSE(started->warning.has_value());
  // The notice arrives while the recording runs on other threads, so the test waits for it before
  // reading the log.
  ASSERT_TRUE(r.events->wait_for("recording-notice"));
  EXPECT_EQ(r.events->payloads("recording-notice")[0], to_compact_json(hello));
  auto finished = r.state->stop();
  ASSERT_TRUE(finished) << finished.error();
  // Both sources' second is in the file; how much of it overlaps depends on the threads' timing.
  EXPECT_GE(finished->seconds, 0.99);
  // The upper end is both seconds laid one after the other, 1 + 1 = 2 s; the lower end is one
  // second lying fully on top of the other.
  EXPECT_LE(finished->seconds, 2.01);
  EXPECT_EQ(r.sources->choices(), (std::vector<std::optional<std::string>>{"pulse:usb-mic"}));
  EXPECT_TRUE(store::read_meta(r.recordings(), started->id)->systemAudio);
}

TEST(AudioState, AMicrophoneThatCannotStartLeavesNothing) {
  for (auto behaviour : {StartBehaviour::Fail, StartBehaviour::EndWithoutReport, StartBehaviour::CrashBeforeReport}) {
    Recorder r;
    r.sources->microphone.start = behaviour;
    r.sources->microphone.error = "No encontramos ningún micrófono conectado.";
    auto started = r.state->start(options(true));
    ASSERT_FALSE(started);
    // Fail brings a text of its own, which is passed on as `unavailable`. A source that ends or
    // crashes before reporting has none, so both cases give the same internal error.
    const Error expected = behaviour == StartBehaviour::Fail
                               ? Error{ErrorCode::unavailable, "No encontramos ningún micrófono conectado."}
                               : Error{ErrorCode::internal, "La captura del micrófono no llegó a arrancar."};
    EXPECT_EQ(started.error(), expected);
    EXPECT_TRUE(r.files().empty());
    EXPECT_FALSE(r.state->is_recording());
    // A source that fails to start is an ordinary error and does not mark the state broken, unlike
    // the exception in ACrashWhileHoldingTheLockBreaksTheState.
    EXPECT_FALSE(r.state->broken());
  }
}

TEST(AudioState, AnEmptyRecordingIsRemovedWithItsText) {
  Recorder r;  // the microphone reports success and then never delivers
  auto started = r.state->start(options());
  ASSERT_TRUE(started);
  auto finished = r.state->stop();
  ASSERT_FALSE(finished) << finished->bytes << " bytes, " << finished->seconds << " s";
  // The stop answers with an error and takes the files away itself, so the caller has nothing left
  // to cancel or remove.
  EXPECT_EQ(finished.error(),
            (Error{ErrorCode::empty_recording, "La grabación salió vacía. Revisa que el micrófono esté disponible."}));
  EXPECT_TRUE(r.files().empty());
}

TEST(AudioState, CancelRemovesTheRecordingAndIsASuccessWithNothingRunning) {
  Recorder r;
  // Succeeds with nothing running, so a caller need not ask is_recording() first; stop() in the
  // same situation is an error.
  EXPECT_TRUE(r.state->cancel_recording());
  EXPECT_TRUE(r.files().empty());
  r.sources->microphone = speaking(1);
  ASSERT_TRUE(r.state->start(options()));
  EXPECT_TRUE(r.state->cancel_recording());
  EXPECT_FALSE(r.state->is_recording());
  EXPECT_TRUE(r.files().empty());
}

// The identifier the next start will make: the fake wall clock and the process-wide counter.
std::string next_id(const FakeClock& clock) {
  char text[48];
  // Reads the counter without advancing it. The prediction holds as long as no other start takes a
  // number and the fake clock stands still, so compute it just before the start.
  std::snprintf(text, sizeof text, "%llx-%llx", static_cast<unsigned long long>(clock.wall_ms()),
                static_cast<unsigned long long>(store::COUNTER.load()));
  return text;
}

TEST(AudioState, AFirstSidecarThatCannotBeSavedUndoesTheStart) {
  Recorder r;
  r.sources->microphone = speaking(1);
  const std::string next = next_id(*r.clock);
  // A file cannot be renamed over a folder, so the save fails without any disk fault.
  std::filesystem::create_directories(r.recordings() / (next + ".json"));  // a folder where the sidecar goes
  auto started = r.state->start(options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ErrorCode::io);
  EXPECT_TRUE(started.error().text.starts_with("No pudimos anotar la grabación: ")) << started.error();
  EXPECT_FALSE(r.state->is_recording());
  // The planted folder is still there, so files() would not be empty; the test looks for the MP3
  // alone.
  EXPECT_FALSE(std::filesystem::exists(r.recordings() / (next + ".mp3")));
  EXPECT_EQ(r.sources->choices().size(), 1u) << "the microphone had started and was stopped again";
}

TEST(AudioState, AWriteFailureKeepsTheSessionUntilStopReturnsTheError) {
  Recorder r;
  // Five seconds are enough to push data out of the writer's buffer during the recording; half a
  // second stays inside it, as AFinishThatFailsAtStopKeepsTheFiles relies on.
  r.sources->microphone = speaking(5);
  std::filesystem::create_directories(r.recordings());
  const std::string next = next_id(*r.clock);
  // The writer opens the predicted name and its bytes go to the full device, so creating the file
  // succeeds and writing to it fails.
  std::filesystem::create_symlink("/dev/full", r.recordings() / (next + ".mp3"));

  auto started = r.state->start(options());
  ASSERT_TRUE(started) << started.error();
  // Confirms the prediction. With another identifier the link would go unused and the wait below
  // would fail for an unrelated reason.
  ASSERT_EQ(started->id, next);
  ASSERT_TRUE(r.events->wait_for("recording-failed"));
  const auto message = json::parse(r.events->payloads("recording-failed")[0])["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("No se pudo escribir la grabación: ")) << message;
  // A write failure does not close the session by itself. It still counts as running and blocks a
  // new start until stop() hands over the error, with the same text the event carried.
  EXPECT_TRUE(r.state->is_recording());
  EXPECT_EQ(r.state->start(options()).error().code, ErrorCode::busy);
  auto stopped = r.state->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (Error{ErrorCode::io, message}));
  EXPECT_FALSE(r.state->is_recording());
  EXPECT_EQ(r.events->count("recording-failed"), 1u);
}

// A recording whose writes fail is cancelled like any other: the cancel succeeds and takes its
// files with it, so it never stays behind as a pending recording.
TEST(AudioState, CancelAfterAWriteFailureLeavesNoFiles) {
  Recorder r;
  r.sources->microphone = speaking(5);
  std::filesystem::create_directories(r.recordings());
  const std::string next = next_id(*r.clock);
  std::filesystem::create_symlink("/dev/full", r.recordings() / (next + ".mp3"));
  auto started = r.state->start(options());
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(r.events->wait_for("recording-failed"));
  EXPECT_TRUE(r.state->cancel_recording());
  EXPECT_FALSE(r.state->is_recording());
  // files() lists a link under its own name, so an empty list shows that the link itself was
  // removed.
  EXPECT_TRUE(r.files().empty());
}

// The file being full only when the writer closes it: the stop answers the writer's error and
// leaves both files, so that what was recorded can still be found.
TEST(AudioState, AFinishThatFailsAtStopKeepsTheFiles) {
  Recorder r;
  r.sources->microphone = speaking(1);
  // At the 64 kbit/s named in the crash trials, half a second is about 4000 bytes, far over the
  // 200-byte limit set below once the buffer is written out.
  r.sources->microphone.blocks = 50;  // half a second: the MP3 stays in the writer's buffer
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Once
  // ignored, the write fails with EFBIG instead, the error expected below.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 200;  // room for the sidecar, not for the audio
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto started = r.state->start(options());
  Result<Finished> stopped = failure(ErrorCode::internal, "not stopped");
  if (started) stopped = r.state->stop();
  // The limit covers the whole process, so it is lifted before the assertions on the outcome. A
  // failed ASSERT leaves the test at once, and later tests would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_TRUE(started) << started.error().text;
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::io);
  EXPECT_EQ(stopped.error().text,
            "No se pudo guardar la grabación: " + std::error_code(EFBIG, std::generic_category()).message());
  EXPECT_EQ(r.events->count("recording-failed"), 0u) << "the recording itself never failed";
  EXPECT_EQ(r.files(), (std::vector<std::string>{started->id + ".json", started->id + ".mp3"}));
  auto meta = store::read_meta(r.recordings(), started->id);
  ASSERT_TRUE(meta);
  // The sidecar may say finished only once the writer has closed its file without an error.
  EXPECT_FALSE(meta->finished);
  EXPECT_FALSE(r.state->is_recording());
}

// The recording in progress is not one of the stored recordings yet: not listed, not read, not
// saved, not discarded, in this process as in any other (the store sees the recorder's lock).
TEST(AudioState, TheRecordingInProgressIsOffLimitsToTheStore) {
  Recorder r;
  r.sources->microphone = speaking(3);
  auto started = r.state->start(options());
  ASSERT_TRUE(started) << started.error().text;
  const auto dir = r.recordings();
  const std::string& id = started->id;
  while (std::filesystem::file_size(store::audio_path(dir, id)) == 0) r.clock->advance(SIDECAR_PERIOD), std::this_thread::sleep_for(10ms);
  // The MP3 already has bytes at this point, so the empty list below comes from the recording
  // being in progress and not from an empty file.
  EXPECT_TRUE(store::in_progress(dir, id));
  auto listed = store::list(dir);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  const Error busy{ErrorCode::busy, "Esa grabación está en curso. Detenla antes."};
  EXPECT_EQ(store::read_audio(dir, id).error(), busy);
  EXPECT_EQ(store::copy_audio(dir, id, r.dir / "copy.mp3").error(), busy);
  // remove takes the app's data folder, while the other store calls here take the recordings
  // folder inside it.
  EXPECT_EQ(store::remove(r.dir.path(), id).error(), busy);
  EXPECT_FALSE(std::filesystem::exists(r.dir / "copy.mp3"));

  auto finished = r.state->stop();
  ASSERT_TRUE(finished) << finished.error().text;
  // The same calls are repeated with the same identifier, which shows that the refusal went away
  // with the stop.
  EXPECT_FALSE(store::in_progress(dir, id));
  EXPECT_EQ(store::list(dir)->size(), 1u);
  EXPECT_TRUE(store::read_audio(dir, id));
  EXPECT_TRUE(store::remove(r.dir.path(), id));
  EXPECT_TRUE(r.files().empty());
}

TEST(AudioState, CaptureThatEndsByItselfIsReportedAndTheAudioKept) {
  Recorder r;
  r.sources->microphone = speaking(1);
  r.sources->microphone.crash_after = true;
  auto started = r.state->start(options());
  ASSERT_TRUE(started);
  ASSERT_TRUE(r.events->wait_for("recording-failed"));
  EXPECT_EQ(r.events->payloads("recording-failed")[0], R"({"message":"La grabación terminó de forma inesperada."})");
  // The session stays open after the event. The capture ended but writing did not fail, so stop()
  // returns the audio received so far instead of an error.
  auto finished = r.state->stop();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_NEAR(finished->seconds, 1.0, 0.01);
}

// Throws where a factory would normally return an error. The test asks for no system audio, so the
// microphone call is the one that matters.
class ThrowingSources final : public SourceFactory {
 public:
  Result<StartedSource> start_microphone(SourceContext, std::optional<std::string>) override {
    throw std::runtime_error("fallo inesperado");
  }
  Result<StartedSource> start_system(SourceContext) override { throw std::logic_error("no"); }
};

TEST(AudioState, ACrashWhileHoldingTheLockBreaksTheState) {
  test::TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  AudioState state(dir.path(), std::make_shared<EventLog>(), std::make_shared<ThrowingSources>(), clock);
  auto started = state.start(options());
  ASSERT_FALSE(started);
  // The exception must not escape from start(); its what() text ends up in the message.
  EXPECT_EQ(started.error(), (Error{ErrorCode::internal, "No se pudo arrancar la grabación: fallo inesperado"}));
  EXPECT_TRUE(state.broken());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "recordings")) << "the half-made start was undone";
  EXPECT_EQ(state.start(options()).error(),
            (Error{ErrorCode::broken_state, "La grabación anterior quedó en mal estado. Reinicia la app."}));
  EXPECT_EQ(state.stop().error(), (Error{ErrorCode::broken_state, "La grabación quedó en mal estado. Reinicia la app."}));
  // A broken state refuses start and stop, but it still answers this query and lets a cancel
  // succeed.
  EXPECT_FALSE(state.is_recording());
  EXPECT_TRUE(state.cancel_recording());
}

TEST(AudioState, ClosingDuringARecordingKeepsItsFilesForRecovery) {
  test::TempDir dir;
  auto sources = std::make_shared<test::ScriptedSources>();
  sources->microphone = speaking(1);
  std::string id;
  {
    // The inner scope ends the state in the middle of the recording, so its destructor has run by
    // the time the sidecar is read.
    AudioState state(dir.path(), std::make_shared<EventLog>(), sources, std::make_shared<FakeClock>());
    auto started = state.start(options());
    ASSERT_TRUE(started);
    id = started->id;
  }
  auto meta = store::read_meta(dir / "recordings", id);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_FALSE(meta->finished);
  // Nothing advances the clock, so no five-second checkpoint falls due; the byte count has to be
  // saved as the state closes.
  EXPECT_GT(meta->bytes, 0u);
}

}  // namespace
}  // namespace quorella::audio

namespace quorella::audio {
namespace {

// Checkpoints rewrite the sidecar while pending_recordings may read it: a reader (or a crash)
// in the middle of a save must meet a whole sidecar, never an empty or partial one.
TEST(Sidecar, ReadersNeverMeetAHalfWrittenSidecar) {
  test::TempDir dir;
  test::write_text(dir / "a-0.mp3", "mp3");
  RecordingMeta meta{"a-0", 1, 0.0, 0, false, true};
  ASSERT_TRUE(store::save_meta(dir.path(), meta));
  // While the writer thread runs, `meta` is used by it alone; the two threads share this flag and
  // the files.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 1000; ++i) {
      meta.seconds = 5.0 * i;
      ASSERT_TRUE(store::save_meta(dir.path(), meta));
    }
    done = true;
  });
  int reads = 0, failures = 0;
  while (!done) {
    ++reads;
    // A missing, empty or cut-off sidecar counts as a failure, so a save has to replace the old
    // file in one step, as a rename does.
    if (!store::read_meta(dir.path(), "a-0")) ++failures;
  }
  writer.join();
  EXPECT_EQ(failures, 0) << "of " << reads << " reads";
  EXPECT_EQ(store::read_meta(dir.path(), "a-0")->seconds, 5000.0);
  EXPECT_FALSE(std::filesystem::exists(dir / "a-0.json.tmp"));
}

TEST(Sidecar, ALeftoverOfASaveCutOffByACrashGoesWithItsRecording) {
  test::TempDir app;
  const auto dir = app / "recordings";
  std::filesystem::create_directories(dir);
  // Each recording gets a sidecar, an MP3 and a half-written .json.tmp. One is then removed by its
  // identifier and the other left to prune, so both ways of deleting must take the leftover along.
  for (const char* id : {"a-1", "b-2"}) {
    ASSERT_TRUE(store::save_meta(dir, RecordingMeta{id, 1, 0.0, 0, false, false}));
    test::write_text(dir / (std::string(id) + ".mp3"), "mp3");
    test::write_text(dir / (std::string(id) + ".json.tmp"), "{\"id\":");
  }
  EXPECT_EQ(store::list(dir)->size(), 2u) << "a leftover is no sidecar";
  ASSERT_TRUE(store::remove(app.path(), "a-1"));
  // The time passed in lies one day (86 400 000 ms) beyond the maximum age, so files written just
  // now already count as too old.
  store::prune(dir, store::now_ms() + ages::MAX_AGE_MS + 86'400'000);  // the files' dates decide
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace quorella::audio
