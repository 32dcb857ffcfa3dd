// The PulseAudio platform layers against a real server (suite 30-audio starts it, with the
// default sink "meeting" and the microphone "mic1" made by tests/platform/pulse/server.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/pulse/pulse.hpp"
#include "support/pulse_server.hpp"

namespace quorella::audio::pulse {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Fixture that gives each test a connection of its own, a scratch folder and a 440 Hz tone to
// play. The server itself is shared: a test that changes its default source or sink has to put it
// back, or those that run later start from the wrong device.
class PulseLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so without a server no test goes on to
    // connect; TearDown runs all the same, and removing the still empty path does nothing.
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through scripts/suites/30-audio.sh";
    tmp_ = std::filesystem::temp_directory_path() / ("quorella-pulse-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp_);
    tone_ = test::write_tone(tmp_ / "tone.raw", 20.0, 440.0);
    connection_ = Connection::create("quorella-test");
  }
  // Hosts, streams and feeders are locals of the test body, so they are gone before the tone file
  // is removed; the connection goes last, with the fixture.
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  std::filesystem::path tmp_, tone_;
  std::shared_ptr<Connection> connection_;
};

// A monitor is the source on which PulseAudio offers what a sink plays. The host lists monitors
// too, but with `input` false, so the list alone doesn't tell a microphone.
TEST_F(PulseLayer, MicrophonesAreSourcesThatAreNoMonitors) {
  auto host = make_input_host(connection_);
  EXPECT_EQ(host->uid_scheme(), "pulse");
  auto devices = host->devices();
  ASSERT_TRUE(devices) << devices.error();
  // Both flags must end up true, otherwise an empty list would pass the checks in the loop without
  // testing anything.
  bool saw_mic = false, saw_monitor = false;
  for (const auto& d : *devices) {
    const bool monitor = d.key.ends_with(".monitor");
    EXPECT_EQ(d.input, !monitor) << d.key;
    saw_monitor |= monitor;
    if (d.key == "mic1") {
      saw_mic = true;
      EXPECT_EQ(d.uid, "mic1");
      EXPECT_EQ(d.name, "USB Microphone");
    }
  }
  EXPECT_TRUE(saw_mic);
  EXPECT_TRUE(saw_monitor);
}

TEST_F(PulseLayer, DefaultInputIsNeverAMonitor) {
  auto host = make_input_host(connection_);
  auto def = host->default_input();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->key, "mic1");
  ASSERT_EQ(test::pactl("set-default-source meeting.monitor"), 0);
  def = host->default_input();
  // Put back before the first assertion: a fatal one returns from the test at once and would leave
  // the monitor as the default for later tests.
  test::pactl("set-default-source mic1");
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->input);
  EXPECT_FALSE(def->key.ends_with(".monitor")) << def->key;
}

TEST_F(PulseLayer, EverySourceFormatArrivesAsMonoFloatAtTheAskedRate) {
  // The server converts: 24-bit, 8-bit and other rates record like float microphones.
  struct Case { const char* name; const char* format; int rate; int channels; };
  // The rates and channel counts differ from the 48000 Hz mono asked for below in all but one
  // case. s24le packs a sample into three bytes, while s24-32le carries its 24 bits in four.
  const Case cases[] = {
      {"fmt_s16", "s16le", 44100, 1}, {"fmt_f32", "float32le", 48000, 2}, {"fmt_s32", "s32le", 16000, 1},
      {"fmt_s24", "s24le", 48000, 1}, {"fmt_s24_32", "s24-32le", 44100, 2}, {"fmt_u8", "u8", 8000, 1},
  };
  auto host = make_input_host(connection_);
  for (const auto& c : cases) {
    test::VirtualMic mic(c.name, std::string("Fmt ") + c.name, c.format, c.rate, c.channels);
    test::Feeder feeder(std::string(c.name) + "_feed", tone_);
    // Declared before the stream and so destroyed after it, because the callback holds references
    // to both.
    std::atomic<std::size_t> samples{0};
    std::atomic<float> peak{0.0f};
    auto stream = host->build_stream(
        HostDevice{c.name, c.name, c.name, true}, InputConfig{1, 48000},
        [&](const float* f, std::size_t n) {
          // Load and store are two steps, so the maximum is right only while one thread at a time
          // runs the callback.
          float p = peak.load();
          for (std::size_t i = 0; i < n; ++i) p = std::max(p, std::fabs(f[i]));
          peak = p;
          samples += n;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << c.name << ": " << stream.error();
    ASSERT_TRUE((*stream)->start()) << c.name;
    // Half a second at the asked rate, whatever the source runs at: 4000 samples of the 8000 Hz
    // microphone have to arrive as 24000.
    EXPECT_TRUE(eventually([&] { return samples.load() > 48000 / 2 && peak.load() > 0.3f; }, 8s))
        << c.name << ": " << samples.load() << " samples, peak " << peak.load();
    // The upper bound catches wrong scaling or mixing: two channels that both carry the tone,
    // added rather than averaged, would peak near 1.0.
    EXPECT_LT(peak.load(), 0.7f) << c.name << ": the 0.5 tone keeps its level";
  }
  // An unknown source has to fail when the stream is built, before anything is started.
  EXPECT_FALSE(host->build_stream(HostDevice{"no_such_source", {}, {}, true}, InputConfig{},
                                  [](const float*, std::size_t) {}, [](const std::string&) {}));
}

TEST_F(PulseLayer, InputStreamDeliversAndReportsUnplugging) {
  test::VirtualMic mic("unplug_mic", "Unplug Mic", "float32le", 48000, 1);
  test::Feeder feeder("unplug_mic_feed", tone_);
  auto host = make_input_host(connection_);
  HostDevice dev{"unplug_mic", "unplug_mic", "Unplug Mic", true};

  std::atomic<std::size_t> samples{0};
  std::atomic<float> peak{0.0f};
  // The message is a string that the callback writes while the test polls it, so both sides take
  // the lock; for the numbers atomics are enough.
  std::mutex m;
  std::string error;
  auto stream = host->build_stream(
      dev, InputConfig{},
      [&](const float* f, std::size_t n) {
        float p = peak.load();
        for (std::size_t i = 0; i < n; ++i) p = std::max(p, std::fabs(f[i]));
        // Stored before the count grows, so once the test has seen more than 24000 samples, the
        // peak it reads covers them.
        peak = p;
        samples += n;
      },
      [&](const std::string& e) {
        std::lock_guard lock(m);
        error = e;
      });
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(samples.load(), 0u) << "a built stream stays quiet until started";
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(eventually([&] { return samples.load() > 48000 / 2; }, 8s)) << samples.load();
  EXPECT_GT(peak.load(), 0.3f);

  mic.unplug();
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(m); return !error.empty(); }, 5s));
  stream->reset();  // releasing after a failure is fine
}

TEST_F(PulseLayer, StreamStaysOnItsDeviceWhenTheDefaultChanges) {
  test::VirtualMic mic("stay_mic", "Stay Mic", "float32le", 48000, 1);
  test::Feeder feeder("stay_mic_feed", tone_);
  auto host = make_input_host(connection_);
  HostDevice dev{"stay_mic", "stay_mic", "Stay Mic", true};
  std::atomic<std::size_t> samples{0};
  std::atomic<bool> failed{false};
  auto stream = host->build_stream(dev, InputConfig{}, [&](const float*, std::size_t n) { samples += n; },
                                   [&](const std::string&) { failed = true; });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(eventually([&] { return samples.load() > 0; }, 8s));
  // The default passes through stay_mic on purpose: the last switch takes it away from the very
  // device being recorded, which is when a stream could be dragged along. It ends on mic1, which
  // other tests expect as the default.
  test::pactl("set-default-source mic1");
  test::pactl("set-default-source stay_mic");
  test::pactl("set-default-source mic1");
  const auto list = test::shell_out("pactl list short source-outputs");
  // The underscore counts as part of a word for `grep -w`, so a name such as stay_mic_feed.monitor
  // doesn't match; the first column is the source's index.
  const auto sources = test::shell_out("pactl list short sources | grep -w stay_mic | cut -f1");
  ASSERT_FALSE(sources.empty());
  // The tabs make the index match a whole column: 7 is not found in 17, nor in the first column,
  // which has no tab before it.
  EXPECT_NE(list.find("\t" + sources + "\t"), std::string::npos) << list;
  EXPECT_FALSE(failed.load());
}

TEST_F(PulseLayer, SilentDeviceTripsTheDataWatchdog) {
  // Nothing in the test writes to this pipe, so the source exists and can be opened but has no
  // audio to deliver.
  const auto fifo = tmp_ / "stalled.fifo";
  const auto id = test::load_module("module-pipe-source source_name=stalled file=" + fifo.string() +
                                    " format=s16le rate=48000 channels=1");
  ASSERT_FALSE(id.empty());
  // A separate connection with a limit of 1000 ms, so that the failure is due well within the 6 s
  // allowed below.
  auto quick = Connection::create("quorella-test-watchdog", 1000ms);
  auto host = make_input_host(quick);
  HostDevice dev{"stalled", "stalled", "Stalled", true};
  std::atomic<bool> failed{false};
  auto stream = host->build_stream(dev, InputConfig{}, [](const float*, std::size_t) {},
                                   [&](const std::string&) { failed = true; });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  // The module is still loaded here, so the failure comes from the missing data and not from a
  // device that went away, as in the unplugging test.
  EXPECT_TRUE(eventually([&] { return failed.load(); }, 6s));
  stream->reset();
  test::unload_module(id);
}

TEST_F(PulseLayer, SystemTapIsTheDefaultSinkMonitorAsMonoFloat) {
  test::Feeder feeder("meeting", tone_);
  auto host = make_output_host(connection_);
  auto uid = host->default_output_uid();
  ASSERT_TRUE(uid) << uid.error().status;
  EXPECT_EQ(*uid, "meeting");
  auto tap = host->create_tap(*uid);
  ASSERT_TRUE(tap) << tap.error().status;
  auto format = (*tap)->format();
  ASSERT_TRUE(format);
  EXPECT_TRUE(format->float32);
  EXPECT_EQ(format->channels, 1u);
  EXPECT_EQ(format->sample_rate, 48000.0);

  auto [producer, consumer] = make_ring(48000);
  auto overflow = std::make_shared<std::atomic<std::uint64_t>>(0);
  // `start` gets only a pointer to this. Being declared after the tap, it would be destroyed
  // first, hence the explicit release of the tap at the end.
  IoContext io{std::move(producer), overflow, system_clock()};
  ASSERT_TRUE((*tap)->start(&io));
  std::vector<float> got;
  std::vector<float> buf(4096);
  // The loop waits for more samples than the 48000 the ring is made for, so it has to drain the
  // ring while the tap is filling it.
  ASSERT_TRUE(eventually([&] {
    const auto n = consumer.pop(buf.data(), buf.size());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return got.size() > 48000;
  }, 8s));
  float peak = 0;
  for (float s : got) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.3f);
  EXPECT_EQ((*tap)->nominal_rate(), 48000.0);
  EXPECT_FALSE((*tap)->failed());
  EXPECT_NE(io.delivered.load(), 0) << "deliveries are stamped";

  // While the stream records, the connection drains the server only now and then; the news of
  // a new default output and the question about it still get through.
  const auto changes = host->output_changes();
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(test::pactl("set-default-sink headphones"), 0);
  EXPECT_TRUE(eventually([&] { return host->output_changes() != changes; }, 3s)) << "the server's event arrived";
  auto changed = host->default_output_uid();
  // Restored before the result is asserted, so that a failure can't leave headphones as the
  // default sink.
  test::pactl("set-default-sink meeting");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, "headphones");
  tap->reset();  // no callback after release: the IoContext may go now
}

TEST_F(PulseLayer, PlaybackStreamsOfThisProgramAreOwnAndOneStreamIsCapturedAlone) {
  auto host = make_app_host(connection_);
  auto before = host->playback_streams();
  ASSERT_TRUE(before) << before.error();
  // Read before the players start; taken later, the count might already include them and the wait
  // for a change would run out.
  const auto changes = host->changes();
  const auto silence = test::write_tone(tmp_ / "silence.raw", 20.0, 440.0, 48000, 0.0f);
  // Both players are children of this test: this program's own streams.
  test::Feeder loud("meeting", tone_);
  test::Feeder quiet("meeting", silence);
  std::vector<PlaybackStream> streams;
  ASSERT_TRUE(eventually([&] {
    auto now = host->playback_streams();
    // A failed query keeps the previous list, and the next round asks again.
    if (now) streams = *now;
    return streams.size() >= before->size() + 2;
  }, 5s));
  EXPECT_TRUE(eventually([&] { return host->changes() != changes; }, 2s)) << "the subscription saw them";
  std::vector<PlaybackStream> ours;
  for (const auto& s : streams) {
    if (s.own) ours.push_back(s);
    EXPECT_FALSE(s.server) << s.index;
  }
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].binary, "pacat");
  ASSERT_TRUE(ours[0].pid.has_value());
  EXPECT_TRUE(group_applications(ours).empty()) << "this program never lists itself";

  // Each stream's capture hears that stream only: the tone in one, silence in the other.
  auto peak_of = [&](const PlaybackStream& s) {
    // `EXPECT` rather than `ASSERT`, since a fatal assertion can't return from a lambda that
    // yields a float. The -1 would pass the silence check below, but the failure is already
    // recorded by then.
    auto tap = host->create_stream_tap(s);
    EXPECT_TRUE(tap) << tap.error().status;
    if (!tap) return -1.0f;
    auto [producer, consumer] = make_ring(48000);
    IoContext io{std::move(producer), std::make_shared<std::atomic<std::uint64_t>>(0)};
    EXPECT_TRUE((*tap)->start(&io));
    std::vector<float> got, buf(4096);
    EXPECT_TRUE(eventually([&] {
      const auto n = consumer.pop(buf.data(), buf.size());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      return got.size() > 24000;
    }, 8s));
    EXPECT_FALSE((*tap)->failed());
    tap->reset();
    float peak = 0;
    for (float v : got) peak = std::max(peak, std::fabs(v));
    return peak;
  };
  const float a = peak_of(ours[0]), b = peak_of(ours[1]);
  // The order of the two streams isn't fixed, so the checks go by the larger and the smaller peak:
  // about 0.5 and 0 when kept apart, while a capture of the whole mix would give about 0.5 twice.
  EXPECT_GT(std::max(a, b), 0.3f);
  EXPECT_LT(std::min(a, b), 0.01f);
}

TEST_F(PulseLayer, UnreachableServerIsAnErrorNotAHang) {
  // Copied into a string, because the pointer from `getenv` may no longer be valid after `setenv`.
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + (tmp_ / "nobody-here").string()).c_str(), 1);
  auto lonely = Connection::create("quorella-test-lonely");
  auto host = make_input_host(lonely);
  // All three questions are asked while the address leads nowhere, and judged only after it is
  // restored, so a fatal assertion can't leave later tests without a server.
  auto devices = host->devices();
  auto out = make_output_host(lonely)->default_output_uid();
  const bool found_default = host->default_input().has_value();
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(devices);
  EXPECT_FALSE(devices.error().empty());
  EXPECT_FALSE(found_default);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().step, TapStep::DefaultOutput);
  // The same connection finds the server once it can be reached.
  EXPECT_TRUE(host->devices());
}

}  // namespace
}  // namespace quorella::audio::pulse
