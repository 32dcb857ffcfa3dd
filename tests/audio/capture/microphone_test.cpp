// The microphone source: devices listing, conversion, open errors, and the thread's handling
// of lost, returning and changing devices (scripted layer, fake clock).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "audio/capture/devices.hpp"
#include "audio/capture/microphone.hpp"
#include "fake_capture.hpp"

namespace quorella::audio {
namespace {

using fake::FakeInputHost;
using fake::mic;

TEST(MicrophoneConversion, FormatsBecomeMonoFloat) {
  const std::int16_t quad[] = {32767, 32767, -32768, -32768};
  EXPECT_EQ(to_mono(SampleFormat::I16, quad, 4, 4), std::vector<float>{-0.0000152587890625f});

  const std::uint16_t u16[] = {32768, 0, 65535};
  EXPECT_EQ(to_mono(SampleFormat::U16, u16, 3, 1), (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));

  const std::int32_t i32[] = {INT32_MIN, 1 << 30};
  EXPECT_EQ(to_mono(SampleFormat::I32, i32, 2, 1), (std::vector<float>{-1.0f, 0.5f}));

  // Stereo f32 with a trailing incomplete frame, which is dropped.
  const float f32[] = {0.5f, -0.25f, 1.0f, 1.0f, 0.75f};
  EXPECT_EQ(to_mono(SampleFormat::F32, f32, 5, 2), (std::vector<float>{0.125f, 1.0f}));

  EXPECT_TRUE(to_mono(SampleFormat::F32, f32, 1, 2).empty());
  for (auto f : {SampleFormat::I8, SampleFormat::I24, SampleFormat::U8, SampleFormat::F64, SampleFormat::DsdU32}) {
    EXPECT_FALSE(convertible(f)) << format_name(f);
  }
}

TEST(InputDevices, DefaultFirstOncePerNameNoMonitorsNoNameless) {
  FakeInputHost host;
  host.mics = {mic("a", "Mic A"), mic("mon", "Monitor of Speakers", SampleFormat::F32, 48000, 1, false),
               mic("b", "USB"), mic("nameless", std::nullopt), mic("b2", "USB"), mic("c", "Headset")};
  host.mics[5].device.uid.reset();  // no UID: its name stands as its identity
  host.default_key = "b2";          // the default, but its name is taken by the first "USB"
  auto list = input_devices(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "fake:a");
  EXPECT_EQ((*list)[1].id, "fake:b");
  EXPECT_EQ((*list)[1].name, "USB");
  EXPECT_EQ((*list)[2].id, "Headset");
  for (const auto& d : *list) EXPECT_FALSE(d.isDefault);

  host.default_key = "c";
  list = input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].name, "Headset");
  EXPECT_TRUE((*list)[0].isDefault);
  EXPECT_EQ((*list)[1].name, "Mic A");
  EXPECT_EQ(to_compact_json(*list),
            R"([{"id":"Headset","name":"Headset","isDefault":true},{"id":"fake:a","name":"Mic A","isDefault":false},)"
            R"({"id":"fake:b","name":"USB","isDefault":false}])");

  host.enumeration_error = "Connection refused";
  list = input_devices(host);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), (Error{ErrorCode::unavailable, "No pudimos leer los micrófonos del equipo: Connection refused"}));
}

TEST(InputDevices, FindPrefersIdentityThenNameAndNeverAMonitor) {
  FakeInputHost host;
  host.mics = {mic("x", "fake:y"), mic("y", "Y"), mic("mon", "Monitor", SampleFormat::F32, 48000, 1, false)};
  EXPECT_EQ(find(host, "fake:y")->key, "y") << "an identity match wins over an earlier name match";
  EXPECT_EQ(find(host, "Y")->key, "y");
  EXPECT_FALSE(find(host, "fake:mon"));
  EXPECT_FALSE(find(host, "Monitor"));
  EXPECT_FALSE(find(host, "nobody"));
}

// A recording's microphone thread on the fake layer and clock.
struct MicRun {
  FakeInputHost host;
  std::shared_ptr<fake::FakeClock> clock = std::make_shared<fake::FakeClock>();
  std::shared_ptr<fake::FakePacer> pacer = std::make_shared<fake::FakePacer>(clock);
  fake::NoticeLog notices;
  StopFlag stop = make_stop_flag();
  ChunkReceiver rx;

  Result<StartedSource> spawn(std::optional<std::string> choice) {
    notices.now = [p = pacer] { return p->elapsed(); };
    auto [tx, receiver] = make_chunk_channel();
    rx = std::move(receiver);
    auto shared = std::shared_ptr<InputHost>(&host, [](InputHost*) {});
    return spawn_microphone(shared, SourceContext{std::move(tx), stop, notices.notifier(), clock}, std::move(choice),
                            pacer);
  }
};

TEST(MicrophoneSource, OpenErrorsAreTheStartsText) {
  struct Case { const char* what; std::function<void(FakeInputHost&)> setup; std::string text; };
  const std::vector<Case> cases = {
      {"no microphone", [](FakeInputHost& h) { h.default_key = "none"; }, "No encontramos ningún micrófono conectado."},
      {"config", [](FakeInputHost& h) { h.mics[0].config_error = "boom"; }, "No pudimos abrir el micrófono: boom"},
      {"format u8", [](FakeInputHost& h) { h.mics[0].config.format = SampleFormat::U8; },
       "Fake Mic entrega un formato que no manejamos (u8)."},
      {"format i24", [](FakeInputHost& h) { h.mics[0].config.format = SampleFormat::I24; },
       "Fake Mic entrega un formato que no manejamos (i24)."},
      {"nameless u8", [](FakeInputHost& h) { h.mics[0].device.name.reset(); h.mics[0].config.format = SampleFormat::U8; },
       "el dispositivo entrega un formato que no manejamos (u8)."},
      {"build", [](FakeInputHost& h) { h.mics[0].build_error = "busy"; }, "No pudimos abrir el dispositivo: busy"},
      {"start", [](FakeInputHost& h) { h.mics[0].start_error = "nope"; }, "No pudimos empezar a grabar Fake Mic: nope"},
  };
  for (const auto& c : cases) {
    MicRun run;
    run.host.mics = {mic("m", "Fake Mic")};
    run.host.default_key = "m";
    c.setup(run.host);
    auto started = run.spawn(std::nullopt);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), (Error{ErrorCode::unavailable, c.text})) << c.what;
    EXPECT_EQ(run.host.opened, run.host.released) << c.what << ": nothing stays open";
  }
}

TEST(MicrophoneSource, SendsConvertedChunksAndEndsOnStop) {
  MicRun run;
  run.host.mics = {mic("m", "Stereo Mic", SampleFormat::I16, 44100, 2)};
  run.host.default_key = "m";
  run.pacer->script = [&](double t) {
    const std::int16_t frames[] = {16384, 16384, -16384, 0};
    run.host.deliver("m", frames, 4);
    if (t >= 0.5) run.stop->store(true);
  };
  auto started = run.spawn(std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->device, "Stereo Mic");
  EXPECT_TRUE(started->thread.join());
  EXPECT_EQ(run.host.opened, 1);
  EXPECT_EQ(run.host.released, 1);
  EXPECT_NEAR(run.pacer->elapsed(), 0.5, 1e-9) << "the stop flag is seen at the next 100 ms step";
  auto chunks = fake::drain_all(run.rx);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].samples, (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(chunks[0].rate, 44100u);
  EXPECT_EQ(chunks[0].source, kMicrophoneSource);
  Chunk c;
  EXPECT_EQ(run.rx.try_receive(c), Received::Disconnected) << "the thread and its stream released their ends";
  EXPECT_TRUE(run.notices.messages().empty());
}

TEST(MicrophoneSource, SubstituteNoticeOnlyWhenTheChoiceIsMissing) {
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
      EXPECT_EQ(run.notices.entries[0].notice.kind, NoticeKind::Warning);
      EXPECT_FALSE(run.notices.entries[0].notice.settings);
    } else {
      EXPECT_TRUE(got.empty()) << choice;
    }
  }
}

TEST(MicrophoneSource, ChosenMicrophoneLostFallsBackAndReturns) {
  MicRun run;
  run.host.mics = {mic("builtin", "Built-in"), mic("usb", "USB Mic", SampleFormat::I16, 44100)};
  run.host.default_key = "builtin";
  run.pacer->script = [&](double t) {
    if (t > 2.0 && run.host.mic("usb")->present && run.notices.entries.empty()) run.host.unplug("usb");
    if (t > 5.0 && !run.host.mic("usb")->present) run.host.mic("usb")->present = true;
    if (t >= 8.0) run.stop->store(true);
  };
  auto started = run.spawn("fake:usb");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->device, "USB Mic");
  started->thread.join();

  const auto& e = run.notices.entries;
  ASSERT_EQ(e.size(), 3u) << ::testing::PrintToString(run.notices.messages());
  EXPECT_EQ(e[0].notice.message, "USB Mic dejó de responder. Seguimos intentando con lo que haya conectado.");
  EXPECT_EQ(e[0].notice.device, std::nullopt);
  EXPECT_EQ(e[0].notice.kind, NoticeKind::Warning);
  EXPECT_NEAR(e[0].at, 2.1, 0.11);
  EXPECT_EQ(e[1].notice.message, "Volvimos a grabar con Built-in.");
  EXPECT_EQ(e[1].notice.device, "Built-in");
  EXPECT_EQ(e[1].notice.kind, NoticeKind::Info);
  EXPECT_NEAR(e[1].at - e[0].at, 1.0, 0.11) << "about a second after the loss";
  EXPECT_EQ(e[2].notice.message, "Ahora se graba con USB Mic.");
  EXPECT_EQ(e[2].notice.device, "USB Mic");
  EXPECT_GT(e[2].at, 5.0);
  EXPECT_LE(e[2].at, 6.2);
  for (const auto& n : e) EXPECT_EQ(n.notice.source, "microphone");
  EXPECT_EQ(run.host.opened, 3);
  EXPECT_EQ(run.host.released, 3);
}

TEST(MicrophoneSource, WithoutAChoiceFollowsTheDefaultInput) {
  MicRun run;
  run.host.mics = {mic("builtin", "Built-in"), mic("usb", "USB Mic"), mic("bad", "Bad Mic")};
  run.host.mics[2].config_error = "busy";
  run.host.default_key = "builtin";
  int stage = 0;
  run.pacer->script = [&](double t) {
    if (t > 2.0 && stage == 0) run.host.default_key = "usb", stage = 1;
    if (t > 4.0 && stage == 1) run.host.default_key = "bad", stage = 2;  // switching fails: warning, retries
    if (t > 6.0 && stage == 2) run.host.mics[2].config_error.reset(), stage = 3;
    if (t >= 8.0) run.stop->store(true);
  };
  auto started = run.spawn(std::nullopt);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->device, "Built-in");
  started->thread.join();
  const auto& e = run.notices.entries;
  ASSERT_EQ(e.size(), 3u) << ::testing::PrintToString(run.notices.messages());
  EXPECT_EQ(e[0].notice.message, "Ahora se graba con USB Mic.");
  EXPECT_LE(e[0].at - 2.0, 1.1);
  EXPECT_EQ(e[1].notice.message, "No pudimos abrir el micrófono: busy");
  EXPECT_EQ(e[1].notice.kind, NoticeKind::Warning);
  EXPECT_EQ(e[1].notice.device, std::nullopt);
  EXPECT_EQ(e[2].notice.message, "Volvimos a grabar con Bad Mic.");
  EXPECT_GT(e[2].at, 6.0);
  EXPECT_LE(e[2].at, 7.1);
}

}  // namespace
}  // namespace quorella::audio
