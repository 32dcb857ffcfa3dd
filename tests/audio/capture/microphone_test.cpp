// The microphone source: devices listing, conversion, open errors, and the thread's handling
// of lost, returning and changing devices (scripted layer, fake clock).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "audio/capture/devices.hpp"
#include "audio/capture/microphone.hpp"
#include "fake_capture.hpp"

namespace quorella::audio {
namespace {

using fake::FakeInputHost;
using fake::mic;

// to_mono takes a pointer, a count of samples (not of frames) and a channel count. The expected
// values are exact in binary, so whole vectors can be compared with ==.
TEST(MicrophoneConversion, FramesBecomeMonoByTheirMean) {
  const float stereo[] = {0.5f, -0.25f, 1.0f, 1.0f, 0.75f};  // a trailing incomplete frame is dropped
  // Five samples over two channels give two whole frames: (0.5 - 0.25) / 2 = 0.125 and (1 + 1) / 2
  // = 1. The fifth sample has no partner.
  EXPECT_EQ(to_mono(stereo, 5, 2), (std::vector<float>{0.125f, 1.0f}));
  EXPECT_TRUE(to_mono(stereo, 1, 2).empty());
  // (1 + 1 - 1 - 0.5) / 4 = 0.125: the divisor is the channel count, and opposite signs cancel
  // out.
  const float quad[] = {1.0f, 1.0f, -1.0f, -0.5f};
  EXPECT_EQ(to_mono(quad, 4, 4), std::vector<float>{0.125f});
  EXPECT_EQ(to_mono(stereo, 3, 1), (std::vector<float>{0.5f, -0.25f, 1.0f}));
  // Input that cannot be converted gives an empty result: a null pointer even with a count of 3,
  // and a channel count of 0, which has no mean.
  EXPECT_TRUE(to_mono(nullptr, 3, 1).empty());
  EXPECT_TRUE(to_mono(stereo, 4, 0).empty());
}

TEST(InputDevices, DefaultFirstEveryDeviceListedEqualNamesNumbered) {
  // Two units of one webcam model share their name; a third device happens to be called like
  // the numbered one.
  FakeInputHost host;
  // The monitor has input = false and one device has no name. Neither is in the expected list, so
  // seven devices give five entries.
  host.mics = {mic("a", "Mic A"), mic("mon", "Monitor of Speakers", false), mic("cam1", "Cámara web HD"),
               mic("nameless", std::nullopt), mic("cam2", "Cámara web HD"), mic("c", "Headset"),
               mic("odd", "Cámara web HD (2)")};
  host.mics[5].device.uid.reset();  // no UID: its name stands as its identity
  // Numbering follows the host's order, not the list's: cam1 comes before cam2 and keeps the plain
  // name, while cam2 gets "(2)" although being the default moves it to the front. The device "odd"
  // arrives with a name that is taken by then and becomes "(2) (2)".
  host.default_key = "cam2";
  auto list = input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_EQ(to_compact_json(*list),
            R"j([{"id":"fake:cam2","name":"Cámara web HD (2)","isDefault":true},)j"
            R"j({"id":"fake:a","name":"Mic A","isDefault":false},)j"
            R"j({"id":"fake:cam1","name":"Cámara web HD","isDefault":false},)j"
            R"j({"id":"Headset","name":"Headset","isDefault":false},)j"
            R"j({"id":"fake:odd","name":"Cámara web HD (2) (2)","isDefault":false}])j");
  EXPECT_EQ(find(host, "fake:cam2")->key, "cam2") << "the second unit can be chosen";

  // The new default has no UID, so this covers marking and moving to the front a device that is
  // identified by its name alone. The others keep the host's order behind it.
  host.default_key = "c";
  list = input_devices(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].name, "Headset");
  EXPECT_TRUE((*list)[0].isDefault);
  EXPECT_EQ((*list)[1].name, "Mic A");

  // The devices are still there, but a failed enumeration must come back as an error and not as an
  // empty or partial list.
  host.enumeration_error = "Connection refused";
  list = input_devices(host);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), (Error{ErrorCode::unavailable, "No pudimos leer los micrófonos del equipo: Connection refused"}));
}

TEST(InputDevices, FindPrefersIdentityThenNameAndNeverAMonitor) {
  FakeInputHost host;
  // The first device's name equals the second one's identity, "fake:y". Testing identity and name
  // device by device would stop at x; y is found because identities count before names over the
  // whole list.
  host.mics = {mic("x", "fake:y"), mic("y", "Y"), mic("mon", "Monitor", false)};
  EXPECT_EQ(find(host, "fake:y")->key, "y") << "an identity match wins over an earlier name match";
  EXPECT_EQ(find(host, "Y")->key, "y");
  EXPECT_FALSE(find(host, "fake:mon"));
  EXPECT_FALSE(find(host, "Monitor"));
  EXPECT_FALSE(find(host, "nobody"));
}

// A recording's microphone thread on the fake layer and clock.
struct MicRun {
  // The capture thread uses this host through a pointer that does not own it, and the scripts
  // capture the run by reference, so a test whose start succeeds must join the thread before its
  // MicRun goes out of scope.
  FakeInputHost host;
  std::shared_ptr<fake::FakeClock> clock = std::make_shared<fake::FakeClock>();
  // The pacer notes the clock's time when it is made, so elapsed() begins at 0 although the clock
  // itself begins at 1 s.
  std::shared_ptr<fake::FakePacer> pacer = std::make_shared<fake::FakePacer>(clock);
  fake::NoticeLog notices;
  StopFlag stop = make_stop_flag();
  ChunkReceiver rx;

  Result<StartedSource> spawn(std::optional<std::string> choice) {
    // Notices carry scenario time, so a test can compare them with the t its script receives.
    notices.now = [p = pacer] { return p->elapsed(); };
    // The sending end is moved into the source's context and no copy stays here, so
    // Received::Disconnected on rx shows that the source has let go of it.
    auto [tx, receiver] = make_chunk_channel();
    rx = std::move(receiver);
    // The empty deleter leaves ownership with this struct: host is a plain member and must not be
    // deleted when the last shared_ptr goes.
    auto shared = std::shared_ptr<InputHost>(&host, [](InputHost*) {});
    return spawn_microphone(shared, SourceContext{std::move(tx), stop, notices.notifier(), clock}, std::move(choice),
                            pacer);
  }
};

TEST(MicrophoneSource, OpenErrorsAreTheStartsText) {
  struct Case { const char* what; std::function<void(FakeInputHost&)> setup; std::string text; };
  const std::vector<Case> cases = {
      {"no microphone", [](FakeInputHost& h) { h.default_key = "none"; }, "No encontramos ningún micrófono conectado."},
      {"build", [](FakeInputHost& h) { h.mics[0].build_error = "busy"; }, "No pudimos abrir el dispositivo: busy"},
      {"start", [](FakeInputHost& h) { h.mics[0].start_error = "nope"; }, "No pudimos empezar a grabar Fake Mic: nope"},
      {"nameless start", [](FakeInputHost& h) { h.mics[0].device.name.reset(); h.mics[0].start_error = "nope"; },
       "No pudimos empezar a grabar el dispositivo: nope"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh run because setup changes the host. It is applied on top of a working
    // default, so that a case spoils just what it names.
    MicRun run;
    run.host.mics = {mic("m", "Fake Mic")};
    run.host.default_key = "m";
    c.setup(run.host);
    auto started = run.spawn(std::nullopt);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), (Error{ErrorCode::unavailable, c.text})) << c.what;
    // A start error comes after build_stream has succeeded, so that stream was opened once and
    // must be released once. In the other cases both counts stay 0.
    EXPECT_EQ(run.host.opened, run.host.released) << c.what << ": nothing stays open";
  }
}

TEST(MicrophoneSource, SendsBatchedChunksAndEndsOnStop) {
  // Small blocks are gathered into one Chunk of at least kMicrophoneBatch samples, sent with the
  // next delivery (which may belong to the same burst: then it waits); what is left goes out
  // when the stream is released. Each is stamped by its last sample's place on the stream's
  // time line (not at the release), so a reopen's gap is measured from the real end.
  MicRun run;
  run.host.mics = {mic("m", "Stereo Mic")};
  run.host.default_key = "m";
  // The script appends once per 100 ms sleep, after its deliveries, so waiting[i] is the count at
  // (i + 1) * 0.1 s; waiting[4], for example, belongs to 0.5 s.
  std::vector<std::size_t> waiting;  // chunks in the channel after each step
  const std::vector<float> big(kMicrophoneBatch, 0.125f);
  run.pacer->script = [&](double t) {
    const float frames[] = {0.5f, -0.25f};
    // The time limits lie halfway between two steps, so rounding in t cannot move a delivery to
    // the neighbouring step.
    if (t < 0.45) run.host.deliver("m", frames, 2);                       // 0.1 .. 0.4 s
    if (t > 0.45 && t < 0.55) {  // 0.5 s: completes a batch, and more comes in the same burst
      run.host.deliver("m", big.data(), big.size());
      // The clock does not move between these two calls, so the full batch is still held back when
      // these samples arrive, and they join the same Chunk.
      run.host.deliver("m", frames, 2);
    }
    if (t > 0.55 && t < 0.65) run.host.deliver("m", frames, 2);           // 0.6 s: the next burst
    waiting.push_back(run.rx.queued());
    if (t > 0.85) run.stop->store(true);
  };
  auto started = run.spawn(std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->device, "Stereo Mic");
  EXPECT_TRUE(started->thread.join());
  EXPECT_EQ(run.host.opened, 1);
  EXPECT_EQ(run.host.released, 1);
  EXPECT_NEAR(run.pacer->elapsed(), 0.9, 1e-9) << "the stop flag is seen at the next 100 ms step";
  // Whatever the device delivers, the engine asks for mono float at the mixer's rate.
  ASSERT_EQ(run.host.asked.size(), 1u);
  EXPECT_EQ(run.host.asked[0].channels, 1);
  EXPECT_EQ(run.host.asked[0].rate, 48000u);
  EXPECT_EQ(waiting[3], 0u) << "four small blocks wait for the batch";
  EXPECT_EQ(waiting[4], 0u) << "a complete batch waits for the end of its burst";
  EXPECT_EQ(waiting[5], 1u) << "the next burst sends it";
  auto chunks = fake::drain_all(run.rx);
  ASSERT_EQ(chunks.size(), 2u);
  // The first Chunk holds 4 * 2 small samples, the whole big block and the 2 that followed it:
  // kMicrophoneBatch + 10 samples. The batch size is a minimum, not a place to cut.
  std::vector<float> first;
  for (int i = 0; i < 4; ++i) first.insert(first.end(), {0.5f, -0.25f});
  first.insert(first.end(), big.begin(), big.end());
  first.insert(first.end(), {0.5f, -0.25f});
  EXPECT_EQ(chunks[0].samples, first);
  EXPECT_EQ(chunks[0].rate, 48000u);
  EXPECT_EQ(chunks[0].source, kMicrophoneSource);
  EXPECT_EQ(chunks[0].stream, 0u);
  EXPECT_EQ(chunks[1].samples, (std::vector<float>{0.5f, -0.25f})) << "the rest, sent at release";
  // The second Chunk's samples were delivered 0.1 s after the first one's last, and sent at 0.9 s.
  // Its stamp is still just 2 / 48000 s, about 42 µs, later, because it counts samples and not
  // arrivals.
  EXPECT_NEAR(std::chrono::duration<double>(chunks[1].captured - chunks[0].captured).count(), 2.0 / 48000, 1e-6)
      << "two samples later on the stream's time line";
  Chunk c;
  EXPECT_EQ(run.rx.try_receive(c), Received::Disconnected) << "the thread and its stream released their ends";
  EXPECT_TRUE(run.notices.messages().empty());
}

TEST(MicrophoneSource, BurstsOfDeliveriesAreStampedWhereTheirSamplesBelong) {
  // 100 ms of audio arrives every 100 ms as five blocks at one instant, some bursts late: every
  // Chunk is stamped where its last sample belongs, not at the delivery that brought it.
  MicRun run;
  run.host.mics = {mic("m", "Mic")};
  run.host.default_key = "m";
  // 960 samples are 20 ms at 48 kHz, so five blocks make the 4800 samples of a 100 ms burst.
  const std::vector<float> block(960, 0.25f);
  std::optional<Clock::Instant> start;
  run.pacer->script = [&](double t) {
    if (t > 1.55) run.stop->store(true);
    if (t > 1.45) return;
    // Adding 0.5 before the cast rounds t * 10 to the step number: 0.2 s gives 2, and 2 % 3 == 2,
    // so steps 2, 5, 8, 11 and 14 are late.
    const bool late = static_cast<int>(t * 10 + 0.5) % 3 == 2;  // the first on time, then every third late
    // The first burst ends at this instant and holds 100 ms, so its first sample lies 100 ms back.
    // It has to be a punctual burst, since the expected stamps are counted from it.
    if (!start) start = run.clock->now() - std::chrono::milliseconds(100);
    if (late) run.clock->advance(std::chrono::milliseconds(30));
    for (int i = 0; i < 5; ++i) run.host.deliver("m", block.data(), block.size());
    if (late) run.clock->advance(std::chrono::milliseconds(-30));  // the pacer's steps stay on time
  };
  auto started = run.spawn(std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->thread.join());
  auto chunks = fake::drain_all(run.rx);
  ASSERT_GE(chunks.size(), 10u);
  ASSERT_TRUE(start);
  std::size_t samples = 0;
  for (const auto& c : chunks) {
    samples += c.samples.size();
    // The expected stamp comes from the running total, not from the previous Chunk, so errors
    // cannot add up: 4800 samples give start + 100 ms. Multiplying before dividing keeps the
    // nanoseconds.
    const auto expected = *start + std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 1'000'000'000 / 48000);
    EXPECT_NEAR(std::chrono::duration<double>(c.captured - expected).count(), 0.0, 1e-6) << samples;
  }
}

TEST(MicrophoneSource, SubstituteNoticeOnlyWhenTheChoiceIsMissing) {
  // The last two choices mean the same device, once by name and once by identity, and are accepted
  // without a notice. The first matches nothing, yet the start succeeds with the default.
  for (const std::string choice : {"fake:gone", "Built-in", "fake:builtin"}) {
    MicRun run;
    run.host.mics = {mic("builtin", "Built-in")};
    run.host.default_key = "builtin";
    run.pacer->script = [&](double t) { if (t >= 0.3) run.stop->store(true); };
    auto started = run.spawn(choice);
    ASSERT_TRUE(started);
    started->thread.join();
    const auto got = run.notices.messages();
    if (choice == "fake:gone") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], "No encontramos el micrófono que elegiste. Estamos grabando con Built-in.");
      EXPECT_EQ(run.notices.entries[0].notice.device, "Built-in");
      EXPECT_EQ(run.notices.entries[0].notice.code, NoticeCode::microphone_substituted);
      EXPECT_EQ(run.notices.entries[0].notice.kind, NoticeKind::Warning);
      EXPECT_FALSE(run.notices.entries[0].notice.settings);
    } else {
      EXPECT_TRUE(got.empty()) << choice;
    }
  }
}

TEST(MicrophoneSource, ChosenMicrophoneLostFallsBackAndReturns) {
  MicRun run;
  run.host.mics = {mic("builtin", "Built-in"), mic("usb", "USB Mic")};
  run.host.default_key = "builtin";
  run.pacer->script = [&](double t) {
    // The empty() test makes the unplugging happen once. When the device is present again after 5
    // s, the other two conditions hold again and would pull it out a second time.
    if (t > 2.0 && run.host.mic("usb")->present && run.notices.entries.empty()) run.host.unplug("usb");
    if (t > 5.0 && !run.host.mic("usb")->present) run.host.mic("usb")->present = true;
    if (t >= 8.0) run.stop->store(true);
  };
  auto started = run.spawn("fake:usb");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->device, "USB Mic");
  started->thread.join();

  // The capture thread has been joined, so it appends nothing more and the entries can be read
  // without the log's mutex.
  const auto& e = run.notices.entries;
  ASSERT_EQ(e.size(), 3u) << ::testing::PrintToString(run.notices.messages());
  EXPECT_EQ(e[0].notice.message, "USB Mic dejó de responder. Seguimos intentando con lo que haya conectado.");
  EXPECT_EQ(e[0].notice.device, std::nullopt);
  EXPECT_EQ(e[0].notice.kind, NoticeKind::Warning);
  EXPECT_EQ(e[0].notice.code, NoticeCode::microphone_lost);
  EXPECT_NEAR(e[0].at, 2.1, 0.11);
  EXPECT_EQ(e[1].notice.message, "Volvimos a grabar con Built-in.");
  EXPECT_EQ(e[1].notice.device, "Built-in");
  EXPECT_EQ(e[1].notice.code, NoticeCode::microphone_back);
  EXPECT_EQ(e[1].notice.kind, NoticeKind::Info);
  EXPECT_NEAR(e[1].at - e[0].at, 1.0, 0.11) << "about a second after the loss";
  EXPECT_EQ(e[2].notice.message, "Ahora se graba con USB Mic.");
  EXPECT_EQ(e[2].notice.device, "USB Mic");
  EXPECT_EQ(e[2].notice.code, NoticeCode::microphone_switched);
  EXPECT_GT(e[2].at, 5.0);
  // Built-in is still working at this point, so the chosen microphone is looked for while another
  // one records. The limit covers about a second between looks and the 100 ms steps around it.
  EXPECT_LE(e[2].at, 6.2);
  for (const auto& n : e) EXPECT_EQ(n.notice.source, "microphone");
  // USB Mic, Built-in, then USB Mic again.
  EXPECT_EQ(run.host.opened, 3);
  EXPECT_EQ(run.host.released, 3);
}

TEST(MicrophoneSource, WithoutAChoiceFollowsTheDefaultInput) {
  MicRun run;
  run.host.mics = {mic("builtin", "Built-in"), mic("usb", "USB Mic"), mic("bad", "Bad Mic")};
  run.host.mics[2].build_error = "busy";
  run.host.default_key = "builtin";
  // The stage lets each change below happen once and in order. The comma puts both assignments
  // under the same if.
  int stage = 0;
  run.pacer->script = [&](double t) {
    if (t > 2.0 && stage == 0) run.host.default_key = "usb", stage = 1;
    if (t > 4.0 && stage == 1) run.host.default_key = "bad", stage = 2;  // switching fails: warning, retries
    if (t > 6.0 && stage == 2) run.host.mics[2].build_error.reset(), stage = 3;
    if (t >= 8.0) run.stop->store(true);
  };
  auto started = run.spawn(std::nullopt);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->device, "Built-in");
  started->thread.join();
  const auto& e = run.notices.entries;
  ASSERT_EQ(e.size(), 3u) << ::testing::PrintToString(run.notices.messages());
  EXPECT_EQ(e[0].notice.message, "Ahora se graba con USB Mic.");
  // The default is compared about once a second, and a 100 ms step may pass before that.
  EXPECT_LE(e[0].at - 2.0, 1.1);
  EXPECT_EQ(e[1].notice.message, "No pudimos abrir el dispositivo: busy");
  EXPECT_EQ(e[1].notice.code, NoticeCode::microphone_switch_failed);
  EXPECT_EQ(e[1].notice.kind, NoticeKind::Warning);
  EXPECT_EQ(e[1].notice.device, std::nullopt);
  // Recovery after a failed switch is worded as a return ("Volvimos"), not as a switch ("Ahora"),
  // although Bad Mic had not recorded before.
  EXPECT_EQ(e[2].notice.message, "Volvimos a grabar con Bad Mic.");
  EXPECT_GT(e[2].at, 6.0);
  EXPECT_LE(e[2].at, 7.1);
}

TEST(MicrophoneSource, ChosenThatWillNotOpenGivesWayToTheDefaultAndIsTakenBack) {
  // The chosen microphone fails at 2 s and stays present but busy until 9 s.
  MicRun run;
  run.host.mics = {mic("builtin", "Built-in"), mic("usb", "USB Mic")};
  run.host.default_key = "builtin";
  std::set<std::uint32_t> streams;
  run.pacer->script = [&](double t) {
    const float frames[] = {0.1f};
    // Each live stream gets something to send, so its number turns up in streams even when the
    // samples leave only at its release.
    for (auto* s : run.host.live) run.host.deliver(s->key_, frames, 1);
    for (auto& c : fake::drain_all(run.rx)) streams.insert(c.stream);
    auto* usb = run.host.mic("usb");
    // The check for a missing build_error makes the fault happen once. Unlike unplug(), it leaves
    // the device present: the choice can still be found, but build_stream refuses it.
    if (t > 2.0 && t < 9.0 && !usb->build_error) {
      usb->build_error = "Device or resource busy";
      if (auto* s = run.host.stream_of("usb")) s->error_("Device or resource busy");
    }
    if (t > 9.0) usb->build_error.reset();
    if (t >= 12.0) run.stop->store(true);
  };
  auto started = run.spawn("fake:usb");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->device, "USB Mic");
  started->thread.join();

  const auto& e = run.notices.entries;
  ASSERT_EQ(e.size(), 3u) << ::testing::PrintToString(run.notices.messages());
  EXPECT_EQ(e[0].notice.message, "USB Mic dejó de responder. Seguimos intentando con lo que haya conectado.");
  EXPECT_EQ(e[1].notice.message, "Volvimos a grabar con Built-in.");
  EXPECT_EQ(e[1].notice.kind, NoticeKind::Info);
  // The limit allows one second per try, one more second, a 100 ms step and 0.01 s for rounding.
  EXPECT_LE(e[1].at - e[0].at, kChosenRetries + 1.11) << "the default stands in once the tries are spent";
  EXPECT_EQ(e[2].notice.message, "Ahora se graba con USB Mic.");
  EXPECT_GT(e[2].at, 9.0);
  EXPECT_LE(e[2].at, 10.2);
  for (auto& c : fake::drain_all(run.rx)) streams.insert(c.stream);  // the last stream's rest, sent at release
  EXPECT_EQ(run.host.live.size(), 0u);
  EXPECT_EQ(run.host.opened, run.host.released);
  // Refused attempts use up no number: USB Mic is 0, Built-in is 1, and USB Mic opened again is 2.
  EXPECT_EQ(streams, (std::set<std::uint32_t>{0, 1, 2})) << "each stream opened has its own number";
}

TEST(MicrophoneSource, NoMicrophoneThatOpensIsAnnouncedOnceAndRetriedEverySecond) {
  // The only microphone fails at 2 s and stays present but busy until 20 s: nothing can stand
  // in. The recording goes on without a microphone; the user hears so once; the thread tries
  // once a second (no busy loop, never giving up) and takes the microphone back when it opens.
  struct Case { const char* what; std::optional<std::string> choice; std::string default_key; };
  const std::vector<Case> cases = {
      {"chosen, and the default", "fake:usb", "usb"},
      {"chosen, no default at all", "fake:usb", "none"},
      {"no choice, the default", std::nullopt, "usb"},
  };
  for (const auto& c : cases) {
    MicRun run;
    run.host.mics = {mic("usb", "USB Mic")};
    // The recording starts with this default in all three cases; the case's own key replaces it at
    // the fault.
    run.host.default_key = "usb";
    // -1 means not reached yet. Each count is taken just before the fault or the repair, so their
    // difference covers the busy time.
    int attempts_at_fault = -1, attempts_at_repair = -1;
    run.pacer->script = [&](double t) {
      auto* usb = run.host.mic("usb");
      if (t > 2.0 && attempts_at_fault < 0) {
        attempts_at_fault = run.host.attempts;
        run.host.default_key = c.default_key;
        usb->build_error = "Device or resource busy";
        if (auto* s = run.host.stream_of("usb")) s->error_("Device or resource busy");
      }
      if (t > 20.0 && attempts_at_repair < 0) {
        attempts_at_repair = run.host.attempts;
        usb->build_error.reset();
      }
      if (t >= 23.0) run.stop->store(true);
    };
    ::testing::internal::CaptureStderr();
    auto started = run.spawn(c.choice);
    ASSERT_TRUE(started) << c.what;
    started->thread.join();
    // Read after the join, so that what the thread logged up to its end is included.
    const std::string log = ::testing::internal::GetCapturedStderr();

    const auto& e = run.notices.entries;
    ASSERT_EQ(e.size(), 3u) << c.what << ": " << ::testing::PrintToString(run.notices.messages());
    EXPECT_EQ(e[0].notice.message, "USB Mic dejó de responder. Seguimos intentando con lo que haya conectado.");
    EXPECT_EQ(e[1].notice.message, TEXT_NO_MICROPHONE_WORKS) << c.what;
    EXPECT_EQ(e[1].notice.code, NoticeCode::microphone_none);
    EXPECT_EQ(e[1].notice.kind, NoticeKind::Warning);
    EXPECT_EQ(e[1].notice.device, "USB Mic");
    EXPECT_LE(e[1].at - e[0].at, kChosenRetries + 1.11) << c.what << ": announced once the tries are spent";
    EXPECT_EQ(e[2].notice.message, "Volvimos a grabar con USB Mic.") << c.what;
    EXPECT_GT(e[2].at, 20.0);
    EXPECT_LE(e[2].at, 21.2);
    // About 18 s lie between the two counts, hence 17 to 19 tries. In the first case the choice
    // and the default are the same device, and opening it once for each role in every round would
    // go over the limit.
    const int tries = attempts_at_repair - attempts_at_fault;
    EXPECT_GE(tries, 17) << c.what << ": tried about once a second all along";
    EXPECT_LE(tries, 19) << c.what << ": no faster than once a second";
    std::size_t lines = 0;
    // Searching on from at + 1 steps past the current match, so the loop counts each occurrence
    // until find gives npos.
    for (auto at = log.find("[audio] No pudimos abrir"); at != std::string::npos;
         at = log.find("[audio] No pudimos abrir", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << c.what << ": the same failure is logged once, not every second:\n" << log;
    EXPECT_EQ(run.host.opened, run.host.released);
  }
}

}  // namespace
}  // namespace quorella::audio
