// The system-audio source: format check, mount texts, draining, the ring's overflow, output
// changes, failure streaks and the start contract (scripted platform, fake clock).
#include <gtest/gtest.h>

#include <numeric>

#include "audio/capture/system.hpp"
#include "audio/capture/tap.hpp"
#include "fake_capture.hpp"

namespace quorella::audio {
namespace {

using fake::FakeOutputHost;

TEST(SystemFormat, OnlyMonoNativeFloat) {
  // A default TapFormat is the accepted one. Each check below starts again from this copy and
  // changes one field, so a refusal has a single cause.
  TapFormat mono;
  EXPECT_TRUE(accepts(mono));
  TapFormat f = mono;
  f.float32 = false;
  EXPECT_FALSE(accepts(f)) << "integers";
  f = mono, f.channels = 2;
  EXPECT_FALSE(accepts(f)) << "stereo";
  f = mono, f.channels = 0;
  EXPECT_FALSE(accepts(f)) << "no channels";
}

TEST(SystemFormat, MountStepTexts) {
  // The "x" stands for the platform's own detail and closes each text in parentheses. The platform
  // name passed below appears in the CreateTap text alone.
  const std::pair<TapStep, const char*> cases[] = {
      {TapStep::DefaultOutput, "No encontramos la salida de audio del sistema (x)"},
      {TapStep::OutputUid, "No pudimos identificar la salida de audio (x)"},
      {TapStep::CreateTap, "PulseAudio no nos dejó escuchar el audio del sistema (x)"},
      {TapStep::TapFormat, "No pudimos leer el formato del audio del sistema (x)"},
      {TapStep::TapUid, "No pudimos identificar la captura (x)"},
      {TapStep::CreateDevice, "No pudimos preparar el dispositivo de captura (x)"},
      {TapStep::RegisterIo, "No pudimos enganchar la captura del sistema (x)"},
      {TapStep::Start, "No pudimos empezar a capturar el sistema (x)"},
  };
  for (const auto& [step, text] : cases) EXPECT_EQ(mount_error_text({step, "x"}, "PulseAudio"), text);
  // The rate is cut, not rounded, and values outside the range of a 32-bit unsigned integer go to
  // its nearest end. Without that, converting such a double would be undefined behaviour in C++.
  EXPECT_EQ(clamp_rate(44100.9), 44100u);
  EXPECT_EQ(clamp_rate(-5.0), 0u);
  EXPECT_EQ(clamp_rate(1e12), 4294967295u);
}

struct SystemRun {
  // As with the microphone's run, the thread works on this member without owning it, so a
  // successful start must be joined before the struct is destroyed.
  FakeOutputHost host;
  std::shared_ptr<fake::FakeClock> clock = std::make_shared<fake::FakeClock>();
  std::shared_ptr<fake::FakePacer> pacer = std::make_shared<fake::FakePacer>(clock);
  fake::NoticeLog notices;
  StopFlag stop = make_stop_flag();
  ChunkReceiver rx;

  Result<StartedSource> spawn() {
    notices.now = [p = pacer] { return p->elapsed(); };
    auto [tx, receiver] = make_chunk_channel();
    rx = std::move(receiver);
    auto shared = std::shared_ptr<OutputHost>(&host, [](OutputHost*) {});
    return spawn_system(shared, SourceContext{std::move(tx), stop, notices.notifier(), clock}, pacer);
  }
};

// Consecutive values make a lost, repeated or reordered sample show in a comparison. A float holds
// whole numbers exactly up to 2^24, far above the 48480 used here.
std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SystemSource, FirstMountFailureIsTheStartsText) {
  SystemRun run;
  // One refusal is enough: the first mount is not retried, and its text becomes the error of the
  // start.
  run.host.fail_next_mounts = 1;
  auto started = run.spawn();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (Error{ErrorCode::unavailable, "FakeAudio no nos dejó escuchar el audio del sistema (denied)"}));

  SystemRun sixteen;
  // The format is judged after create_tap has made the tap, so unlike the refusal above there is
  // an object to release.
  sixteen.host.format.float32 = false;
  started = sixteen.spawn();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (Error{ErrorCode::unavailable, "El audio del sistema llegó en un formato que no entendemos."}));
  EXPECT_EQ(sixteen.host.released, 1) << "what the failed mount made is released";
}

TEST(SystemSource, AThreadThatNeverReportsFailsTheStart) {
  SystemRun run;
  // With the flag set beforehand the thread ends without mounting and without reporting, which the
  // caller gets as an internal error and not as an endless wait.
  run.stop->store(true);
  auto started = run.spawn();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (Error{ErrorCode::internal, "La captura del audio del sistema no llegó a arrancar."}));
  EXPECT_TRUE(run.host.mounted.empty());
}

TEST(SystemSource, DrainsInOrderInBatchesAndLogsOverflowWhenTheWatchEnds) {
  SystemRun run;
  // The ring holds 48000 samples, one second at 48 kHz, so 480 of these do not fit.
  const auto burst = ramp(48000 + 480, 0.0f);  // one more 10 ms buffer than the ring holds
  int step = 0;
  run.pacer->script = [&](double t) {
    // Fill the ring in one go while the thread sleeps, then a last small block before stop.
    if (++step == 3) run.host.play(burst);
    if (t > 1.0 && !run.stop->load()) {
      // Played in the same step that sets the stop flag: these samples arrive only if the thread
      // drains once more before it ends.
      run.host.play(ramp(100, -100.0f));
      run.stop->store(true);
    }
  };
  ::testing::internal::CaptureStderr();
  auto started = run.spawn();
  ASSERT_TRUE(started);
  started->thread.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[audio] el anillo del sistema descartó 480 muestras: no se vació a tiempo\n"), std::string::npos)
      << err;
  EXPECT_LE(run.pacer->elapsed(), 1.0 + std::chrono::duration<double>(kDrainPeriod).count() + 1e-6)
      << "stops within one drain step";

  auto chunks = fake::drain_all(run.rx);
  std::vector<float> got;
  for (const auto& c : chunks) {
    EXPECT_LE(c.samples.size(), kDrainBatch);
    EXPECT_EQ(c.rate, 48000u);
    EXPECT_EQ(c.source, kSystemSource);
    got.insert(got.end(), c.samples.begin(), c.samples.end());
  }
  // On overflow the ring keeps what it already has and drops the newest: values 0 to 47999 stay,
  // and 48000 to 48479 are lost.
  auto expected = ramp(48000, 0.0f);
  const auto tail = ramp(100, -100.0f);
  expected.insert(expected.end(), tail.begin(), tail.end());  // the last drain before the end
  EXPECT_EQ(got, expected);
  // The blocks of one drain are stamped back from the drain's instant by the samples still
  // behind each of them: the burst's blocks end one batch apart.
  const std::size_t blocks = (48000 + kDrainBatch - 1) / kDrainBatch;
  ASSERT_GE(chunks.size(), blocks + 1);
  for (std::size_t i = 1; i < blocks; ++i) {
    const auto apart = std::chrono::duration_cast<std::chrono::nanoseconds>(chunks[i].captured - chunks[i - 1].captured);
    // The distance between two stamps is the length of the later block, so a short last block is
    // measured by its own size. 2 ns allow for rounding.
    EXPECT_NEAR(static_cast<double>(apart.count()), chunks[i].samples.size() * 1e9 / 48000.0, 2.0) << i;
  }
  Chunk c;
  EXPECT_EQ(run.rx.try_receive(c), Received::Disconnected);
  EXPECT_EQ(run.host.released, 1);
}

TEST(SystemSource, OutputChangeRemountsWithOneNoticeWithinThreeHundredMs) {
  SystemRun run;
  double changed_at = 0;
  run.pacer->script = [&](double t) {
    // A changed_at of 0 means not changed yet, so the time is noted once.
    if (t > 1.0 && changed_at == 0) run.host.default_uid = "headphones", changed_at = t;
    // The value tells which tap was live when it was played, 0.25 for the old output and 0.5 for
    // the new, so the last sample received shows where the audio came from.
    if (t > 1.0 && run.host.live) run.host.play(std::vector<float>(10, run.host.live->uid_ == "headphones" ? 0.5f : 0.25f));
    if (t >= 2.0) run.stop->store(true);
  };
  run.host.rate = 44100.0;
  auto started = run.spawn();
  ASSERT_TRUE(started);
  started->thread.join();
  ASSERT_EQ(run.notices.entries.size(), 1u);
  const auto& n = run.notices.entries[0];
  EXPECT_EQ(n.notice.message, "Cambiaste la salida de audio, seguimos grabando por la nueva.");
  EXPECT_EQ(n.notice.code, NoticeCode::output_switched);
  EXPECT_EQ(n.notice.source, "system");
  EXPECT_EQ(n.notice.device, std::nullopt);
  EXPECT_EQ(n.notice.kind, NoticeKind::Info);
  EXPECT_LE(n.at - changed_at, 0.3);
  // A tighter limit than the 0.3 s above: without news from the platform the output is compared
  // once every kDeviceCheckEvery drains.
  EXPECT_LE(n.at - changed_at, std::chrono::duration<double>(kDrainPeriod * kDeviceCheckEvery).count() + 1e-6);
  EXPECT_EQ(run.host.mounted, (std::vector<std::string>{"speakers", "headphones"}));
  auto chunks = fake::drain_all(run.rx);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().samples.back(), 0.5f) << "the new output's audio arrives";
  EXPECT_EQ(chunks.front().stream, 0u);
  EXPECT_EQ(chunks.back().stream, 1u) << "a remount starts a new stream on the mixer's time line";
  EXPECT_EQ(chunks.back().rate, 44100u);
}

TEST(SystemSource, OutputIsAskedAgainOnlyWhenThePlatformSaysItMayHaveChanged) {
  SystemRun run;
  // With a value here the platform can tell of changes, so the thread compares this number instead
  // of asking for the output's uid. What counts is that it differs later, not its size.
  run.host.changes = 7;
  int questions_before_news = 0;
  run.pacer->script = [&](double t) {
    if (t > 1.0 && run.host.default_uid == "speakers") run.host.default_uid = "headphones";  // no news yet
    // The questions are counted before the number moves to 8, so the count leaves out those that
    // the news itself causes.
    if (t > 1.5 && run.host.changes == 7u) questions_before_news = run.host.uid_questions, run.host.changes = 8;
    if (t >= 2.0) run.stop->store(true);
  };
  auto started = run.spawn();
  ASSERT_TRUE(started);
  started->thread.join();
  EXPECT_EQ(questions_before_news, 1) << "only the mount asked, not every drain";
  ASSERT_EQ(run.notices.entries.size(), 1u);
  EXPECT_EQ(run.notices.entries[0].notice.message, "Cambiaste la salida de audio, seguimos grabando por la nueva.");
  EXPECT_GT(run.notices.entries[0].at, 1.5) << "the change is followed once the platform tells";
  // News is acted on at the next drain, without waiting for the periodic check used when the
  // platform cannot tell.
  EXPECT_LE(run.notices.entries[0].at - 1.5, std::chrono::duration<double>(kDrainPeriod).count() + 1e-6);
  EXPECT_EQ(run.host.mounted, (std::vector<std::string>{"speakers", "headphones"}));
}

TEST(SystemSource, BlocksAreStampedWithTheInstantTheyWereDelivered) {
  // The platform may deliver in bursts between two drains: the block's last sample is placed at
  // its delivery, not at the drain that finds it later.
  SystemRun run;
  std::optional<Clock::Instant> delivered;
  run.pacer->script = [&](double t) {
    if (t > 1.0 && !delivered && run.host.live) {
      run.host.play(std::vector<float>(480, 0.25f));
      delivered = run.clock->now();
      // Moves the clock after the delivery but before the thread wakes to drain. A stamp taken at
      // the drain would be 60 ms or more too late, and the exact comparison below would fail.
      run.clock->advance(std::chrono::milliseconds(60));  // the drain comes later
    }
    if (t >= 1.5) run.stop->store(true);
  };
  auto started = run.spawn();
  ASSERT_TRUE(started);
  started->thread.join();
  auto chunks = fake::drain_all(run.rx);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].samples.size(), 480u);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(chunks[0].captured, *delivered);
}

TEST(SystemSource, ThreeFailedRebuildsGiveOneWarningThenOneRecovery) {
  SystemRun run;
  run.pacer->script = [&](double t) {
    if (t > 1.0 && run.host.default_uid == "speakers") {
      run.host.default_uid = "hdmi";
      // The mount on the new output fails three times and then succeeds. With one try a second
      // that takes 3 s, well before the stop at 6 s.
      run.host.fail_next_mounts = 3;
    }
    if (t >= 6.0) run.stop->store(true);
  };
  auto started = run.spawn();
  ASSERT_TRUE(started);
  started->thread.join();
  const auto& e = run.notices.entries;
  ASSERT_EQ(e.size(), 3u) << ::testing::PrintToString(run.notices.messages());
  EXPECT_EQ(e[0].notice.message, "Cambiaste la salida de audio, seguimos grabando por la nueva.");
  EXPECT_EQ(e[1].notice.message, "FakeAudio no nos dejó escuchar el audio del sistema (denied)");
  EXPECT_EQ(e[1].notice.kind, NoticeKind::Warning);
  EXPECT_EQ(e[1].notice.code, NoticeCode::system_lost);
  EXPECT_EQ(e[2].notice.message, "Volvimos a capturar el audio de la reunión.");
  EXPECT_EQ(e[2].notice.code, NoticeCode::system_back);
  EXPECT_EQ(e[2].notice.kind, NoticeKind::Info);
  // The warning comes with the first failure, not the third: tries at 0, 1 and 2 s after it fail,
  // and the one at 3 s brings the recovery.
  EXPECT_NEAR(e[2].at - e[1].at, 3.0, 0.05) << "retries every second";
  // Failed mounts leave no entry here, so the three refusals do not show.
  EXPECT_EQ(run.host.mounted, (std::vector<std::string>{"speakers", "hdmi"}));
}

TEST(SystemSource, BrokenCaptureIsMountedAgainQuietly) {
  SystemRun run;
  bool broke = false;
  run.pacer->script = [&](double t) {
    // Sets both flags at once. Without broke, the replacement tap would be marked as broken too
    // and the mounts would go on.
    if (t > 1.0 && !broke && run.host.live) run.host.live->broken = broke = true;
    if (t >= 2.0) run.stop->store(true);
  };
  ::testing::internal::CaptureStderr();
  auto started = run.spawn();
  ASSERT_TRUE(started);
  started->thread.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(run.notices.entries.empty());
  // The same output is mounted twice, and both taps are released: the broken one when it is
  // replaced, the second at the end.
  EXPECT_EQ(run.host.mounted.size(), 2u);
  EXPECT_EQ(run.host.released, 2);
}

}  // namespace
}  // namespace quorella::audio
