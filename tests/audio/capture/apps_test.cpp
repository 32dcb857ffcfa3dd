// The applications playing audio: grouping, the mix of one application's streams, and the
// application source following its streams on a scripted platform and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "audio/capture/application.hpp"
#include "audio/capture/apps.hpp"
#include "audio/capture/stream_bus.hpp"
#include "audio/capture/tap.hpp"
#include "fake_capture.hpp"

namespace quorella::audio {
namespace {

using namespace std::chrono_literals;

// Builds a listing entry with the fields the grouping reads. The `own` and `server` flags keep
// their defaults, so a test that needs them sets them afterwards. The default output "1" also
// matters to the scripted move below, which takes it to mean "not moved yet".
PlaybackStream stream(std::uint32_t index, std::optional<std::uint32_t> pid, std::string app, std::string media = "",
                      std::string binary = "", std::string output = "1") {
  PlaybackStream s;
  s.index = index;
  s.output = std::move(output);
  s.pid = pid;
  s.application = std::move(app);
  s.media = std::move(media);
  s.binary = std::move(binary);
  return s;
}

// Nine streams fold into four applications, in order of first appearance: 1 and 3 share process
// 4242, 4 and 5 share the name Zoom, and 2 and 6 stand alone. Streams 7 (this program), 8 (the
// server's) and 9 (no name at all) are left out.
TEST(Applications, GroupedByProcessElseByNameWithTheirTitles) {
  auto own = stream(7, 99, "Quorella");
  own.own = true;
  auto server = stream(8, std::nullopt, "", "Loopback");
  server.server = true;
  const std::vector<PlaybackStream> streams = {
      stream(1, 4242, "Firefox", "Reunión semanal"),
      stream(2, 5000, "", "Spotify playback", "spotify"),
      stream(3, 4242, "Firefox", "Notificación"),  // same process: same application
      stream(4, std::nullopt, "Zoom", "voz"),
      stream(5, std::nullopt, "Zoom", "pantalla"),  // no process: grouped by name
      stream(6, 6000, "", "", "mpv"),                // only the binary names it
      own,
      server,
      stream(9, std::nullopt, "", "", ""),  // nothing to tell it by
  };
  const auto apps = group_applications(streams);
  ASSERT_EQ(apps.size(), 4u);
  struct Want { std::string id; std::uint32_t pid; std::string title; };
  // The title falls back from application name to media name to binary: stream 2 has no
  // application name, so "Spotify playback" wins over "spotify", and stream 6 is left with "mpv".
  // An application without a process reports pid 0 and carries its name in the id.
  const std::vector<Want> want = {
      {"pid:4242", 4242, "Firefox"}, {"pid:5000", 5000, "Spotify playback"}, {"app:Zoom", 0, "Zoom"}, {"pid:6000", 6000, "mpv"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(apps[i].id, want[i].id) << i;
    EXPECT_EQ(apps[i].pid, want[i].pid) << i;
    EXPECT_EQ(apps[i].title, want[i].title) << i;
  }
  EXPECT_EQ(to_compact_json(apps[0]), R"({"id":"pid:4242","pid":4242,"title":"Firefox"})");

  // The identity outlives the stream it was first seen on.
  const auto later = group_applications({stream(30, 4242, "Firefox", "Otra pestaña")});
  // A new stream index and media title give the same id, so a choice made earlier still finds the
  // application after its first stream has closed.
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, "pid:4242");

  const auto firefox = streams_of(streams, "pid:4242");
  ASSERT_EQ(firefox.size(), 2u);
  EXPECT_EQ(firefox[0].index, 1u);
  EXPECT_EQ(firefox[1].index, 3u);
  // Stream 7 does have pid 99, so this shows that `own` is checked when looking up by id too, not
  // only when listing.
  EXPECT_TRUE(streams_of(streams, "pid:99").empty()) << "this program is never captured";
  EXPECT_TRUE(streams_of(streams, "").empty());
}

// --- the mix of several streams ------------------------------------------------------------

using Instant = Clock::Instant;
// Instants count from the clock's zero, so at 1000 samples a second a time in ms is also a
// position on the line.
Instant at_ms(int ms) { return Instant(std::chrono::milliseconds(ms)); }

TEST(StreamBus, LanesAddUpSampleBySampleAndAPausedLineGoesOnAtTheClocksPace) {
  StreamBus bus(1000);  // 1 sample per ms keeps the arithmetic readable
  std::vector<float> line;
  // Appends what the bus releases, so `line.size()` is how far the line has been handed out in
  // total, not the size of the last block.
  auto take = [&](int ms) {
    auto b = bus.take(at_ms(ms));
    line.insert(line.end(), b.samples.begin(), b.samples.end());
  };
  // Two lanes start together (a lane opened with an empty block is waited for from then on)
  // and deliver 100 ms at a time; then the second one is late by half a step.
  bus.push(2, {}, at_ms(0));
  // The instant is when the block ends: 100 samples at 100 ms cover 0 to 100 ms.
  bus.push(1, std::vector<float>(100, 0.25f), at_ms(100));
  take(100);
  EXPECT_TRUE(line.empty()) << "the line waits for a lane that was opened and has not delivered";
  bus.push(2, std::vector<float>(100, 0.5f), at_ms(100));
  take(100);
  ASSERT_EQ(line.size(), 100u);
  bus.push(1, std::vector<float>(100, 0.25f), at_ms(200));
  take(200);
  EXPECT_EQ(line.size(), 100u) << "lane 2 still holds the line";
  // This block arrives 50 ms late but follows straight on from the lane's previous one. Placed by
  // arrival time it would leave a gap, and some samples would be 0.25 instead of 0.75.
  bus.push(2, std::vector<float>(100, 0.5f), at_ms(250));
  take(250);
  ASSERT_EQ(line.size(), 200u);
  EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](float v) { return v == 0.75f; })) << "added up, never shifted";

  // Lane 2 closes: what it gave stays; lane 1 pauses. 300 ms after its last block the line runs
  // on with silence, 300 ms behind the clock.
  bus.remove(2);
  // Lane 1 last delivered at 200 ms, so only 200 ms have passed, which is below the 300 ms that
  // count as a pause, and nothing is released.
  take(400);
  EXPECT_EQ(line.size(), 200u);
  // Now 800 ms have passed, so the line runs to 1000 - 300 = 700, adding 500 samples of silence to
  // the 200 already out.
  take(1000);
  EXPECT_EQ(line.size(), 200u + (1000 - 200) - 300) << "silence paced by the clock";
  EXPECT_EQ(line.back(), 0.0f);
  // Lane 1 plays again at 1000 ms: its block ends at that instant on the line.
  bus.push(1, std::vector<float>(50, 1.0f), at_ms(1000));
  // The 50 samples cover 950 to 1000 ms and the line stood at 700, so 250 more samples of silence
  // fill the space before index 950. The line then ends with the block, which leaves nothing to
  // flush.
  take(1000);
  ASSERT_EQ(line.size(), 1000u);
  EXPECT_EQ(line[949], 0.0f);
  EXPECT_EQ(line[950], 1.0f);
  EXPECT_EQ(bus.flush().samples.size(), 0u);
}

// Lane 1 holds 10 + 9 × 100 = 910 samples and lane 2 only 10 + 9 = 19. The line moves past lane
// 2's end to 410, keeps 500 back, and the flush hands those over.
TEST(StreamBus, ALaneFarBehindStopsHoldingTheOthersBack) {
  StreamBus bus(1000);
  bus.push(1, std::vector<float>(10, 0.1f), at_ms(0));
  bus.push(2, std::vector<float>(10, 0.2f), at_ms(0));
  for (int ms = 100; ms <= 900; ms += 100) {
    bus.push(1, std::vector<float>(100, 0.1f), at_ms(ms));
    // Delivering up to 900 ms keeps lane 2 from counting as paused, so the limit on waiting is
    // what releases the line here.
    bus.push(2, std::vector<float>(1, 0.2f), at_ms(ms));  // alive, but barely delivering
  }
  const auto block = bus.take(at_ms(900));
  EXPECT_EQ(block.samples.size(), 910u - 500u) << "at most 500 ms of the line wait for it";
  EXPECT_EQ(block.behind, 500u);
  EXPECT_EQ(bus.flush().samples.size(), 500u);
}

// --- the application source ---------------------------------------------------------------

class FakeAppHost;

// A capture that is driven by its host: `start` enters it in `live`, the host feeds it through
// `io` or marks it `broken`, and the destructor takes it out again. It holds a plain reference, so
// the host must outlive it.
class FakeStreamTap final : public PlatformTap {
 public:
  FakeStreamTap(FakeAppHost& host, std::uint32_t index) : host_(host), index_(index) {}
  ~FakeStreamTap() override;
  std::expected<TapFormat, TapError> format() override { return TapFormat{}; }
  std::expected<void, TapError> start(IoContext* context) override;
  std::optional<double> nominal_rate() override { return 48000.0; }
  bool failed() const override { return broken; }

  FakeAppHost& host_;
  std::uint32_t index_;
  // Null until `start`; the host skips a capture that has none.
  IoContext* io = nullptr;
  bool broken = false;
};

// The platform: playback streams that the script adds, removes and moves; a capture per stream;
// and the whole output (a fake OutputHost's tap) for the fallback.
class FakeAppHost final : public AppHost {
 public:
  std::vector<PlaybackStream> streams;
  std::optional<std::string> list_error;
  // Goes up with each edit made through `add`, `remove` or `move`. Assigning `streams` directly
  // does not count as a change, so the tests do that only before spawning.
  std::uint64_t change_count = 0;
  std::set<std::uint32_t> refuse;  // streams whose capture cannot be made
  // Not owned: entries appear on `start` and are erased by the capture's destructor, so an empty
  // map means that every started capture has been released.
  std::map<std::uint32_t, FakeStreamTap*> live;
  std::vector<std::pair<double, std::uint32_t>> opened;  // (scenario time, stream) of each capture made
  std::vector<std::uint32_t> released;
  fake::FakeOutputHost whole;
  std::function<double()> now;

  void changed() { ++change_count; }
  void add(PlaybackStream s) { streams.push_back(std::move(s)), changed(); }
  // The capture is only marked as failed here. Its entry stays in `live` until the source lets go
  // of it and the destructor runs.
  void remove(std::uint32_t index) {
    std::erase_if(streams, [&](const PlaybackStream& s) { return s.index == index; });
    if (auto it = live.find(index); it != live.end()) it->second->broken = true;  // the server ends it
    changed();
  }
  // The index stays the same while the capture dies, so the source has to open the same stream a
  // second time.
  void move(std::uint32_t index, std::string output) {
    for (auto& s : streams) if (s.index == index) s.output = output;
    if (auto it = live.find(index); it != live.end()) it->second->broken = true;  // the server ends it
    changed();
  }
  // 100 ms of `value` from every captured stream (each its own value) and from the whole output.
  void play_step(const std::map<std::uint32_t, float>& values, float whole_value) {
    for (auto& [index, tap] : live) {
      if (tap->broken || !tap->io) continue;
      // 4800 samples are 100 ms at 48 kHz. A captured stream without a value in the map delivers
      // silence rather than nothing, so its lane keeps going.
      std::vector<float> block(4800, values.contains(index) ? values.at(index) : 0.0f);
      io_deliver(tap->io, block.data(), block.size() * sizeof(float));
    }
    whole.play(std::vector<float>(4800, whole_value));
  }

  std::string_view platform_name() const override { return "FakeAudio"; }
  std::expected<std::string, TapError> default_output_uid() override { return whole.default_output_uid(); }
  std::expected<std::unique_ptr<PlatformTap>, TapError> create_tap(const std::string& uid) override {
    return whole.create_tap(uid);
  }
  std::expected<std::vector<PlaybackStream>, std::string> playback_streams() override {
    if (list_error) return std::unexpected(*list_error);
    return streams;
  }
  std::uint64_t changes() override { return change_count; }
  // A refused stream stays in the listing, which separates "playing but cannot be captured" from
  // "gone".
  std::expected<std::unique_ptr<PlatformTap>, TapError> create_stream_tap(const PlaybackStream& s) override {
    const bool listed = std::any_of(streams.begin(), streams.end(), [&](const auto& o) { return o.index == s.index; });
    if (!listed || refuse.contains(s.index)) return std::unexpected(TapError{TapStep::CreateTap, "No such entity"});
    return std::make_unique<FakeStreamTap>(*this, s.index);
  }
  // The notice times expected below, 4 s after the streams are lost, come from this value.
  std::chrono::milliseconds absence_limit() const override { return 4s; }
};

FakeStreamTap::~FakeStreamTap() {
  // Another capture of the same stream may have started before this one is destroyed, as can
  // happen after a move. Comparing the pointer keeps the old one from erasing the new one's entry.
  if (auto it = host_.live.find(index_); it != host_.live.end() && it->second == this) host_.live.erase(it);
  host_.released.push_back(index_);
}
std::expected<void, TapError> FakeStreamTap::start(IoContext* context) {
  io = context;
  host_.live[index_] = this;
  host_.opened.emplace_back(host_.now ? host_.now() : 0.0, index_);
  return {};
}

struct AppRun {
  std::shared_ptr<fake::FakeClock> clock = std::make_shared<fake::FakeClock>();
  std::shared_ptr<fake::FakePacer> pacer = std::make_shared<fake::FakePacer>(clock);
  std::shared_ptr<FakeAppHost> host = std::make_shared<FakeAppHost>();
  fake::NoticeLog notices;
  ChunkReceiver rx;
  StopFlag stop = make_stop_flag();

  // Notices and captures are stamped with the same pacer time as the script's `t`, so they can be
  // subtracted from one another. The lambdas hold `this`, so an AppRun must stay where it was
  // built.
  AppRun() {
    notices.now = [this] { return pacer->elapsed(); };
    host->now = [this] { return pacer->elapsed(); };
  }
  // The receiver is kept in `rx`, so the chunks can be drained after the thread has been joined.
  // The script ends the run through the shared `stop` flag.
  Result<StartedSource> spawn(std::string app) {
    auto [tx, r] = make_chunk_channel();
    rx = std::move(r);
    return spawn_application(host, SourceContext{std::move(tx), stop, notices.notifier(), clock}, std::move(app), pacer);
  }
};

// Powers of two add up exactly in a float, so samples can be compared with ==: 0.75 can only be
// both meeting streams together, and any music mixed in would give a value outside the expected
// set.
constexpr float kMeeting = 0.25f, kMeetingSecond = 0.5f, kMusic = 0.125f, kWhole = 0.0625f;

TEST(ApplicationSource, FollowsTheApplicationsStreamsThenTheWholeOutputAndBack) {
  AppRun run;
  auto& host = *run.host;
  host.streams = {stream(1, 10, "Reunión"), stream(2, 20, "Música")};
  double added_at = 0, gone_at = 0, back_at = 0;
  // The timeline: stream 3 joins after 1 s, 1 ends after 2 s, 3 changes output after 2.5 s and
  // ends after 3 s, and 5 appears after 9 s. The `== 0` checks and the state of the list make each
  // event happen once.
  run.pacer->script = [&](double t) {
    if (t > 1.0 && added_at == 0) host.add(stream(3, 10, "Reunión", "segundo flujo")), added_at = t;
    if (t > 2.0 && host.live.contains(1) && std::any_of(host.streams.begin(), host.streams.end(), [](auto& s) { return s.index == 1; }))
      host.remove(1);
    // With stream 1 removed, the list is 2 and 3, so the last entry is stream 3. The new output
    // "2" makes the condition false from then on.
    if (t > 2.5 && host.streams.size() == 2 && host.streams.back().output == "1") host.move(3, "2");
    if (t > 3.0 && gone_at == 0) host.remove(3), gone_at = t;
    // The fallback is due about 7 s in, so waiting until 9 s leaves roughly 2 s of whole output to
    // check.
    if (t > 9.0 && back_at == 0) host.add(stream(5, 10, "Reunión")), back_at = t;
    host.play_step({{1, kMeeting}, {3, kMeetingSecond}, {5, kMeeting}, {2, kMusic}}, kWhole);
    if (t >= 11.0) run.stop->store(true);
  };
  auto started = run.spawn("pid:10");
  ASSERT_TRUE(started) << started.error();
  started->thread.join();

  // Captures: the meeting's streams only, each new one within 300 ms, the moved one again.
  std::vector<std::uint32_t> order;
  for (auto& [t, index] : host.opened) order.push_back(index);
  // 1 at the start, 3 when it joins, 3 again after its move, and 5 on the return. Index 1 is
  // therefore the joining and index 3 the return in the two timing checks.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 3, 5}));
  EXPECT_LE(host.opened[1].first - added_at, 0.3);
  EXPECT_LE(host.opened[3].first - back_at, 0.3);
  EXPECT_TRUE(host.live.empty()) << "every capture released at the end";

  // Notices: the application went silent (after the absence limit), then played again.
  const auto& e = run.notices.entries;
  ASSERT_EQ(e.size(), 2u) << ::testing::PrintToString(run.notices.messages());
  EXPECT_EQ(e[0].notice.message, TEXT_APP_GONE);
  EXPECT_EQ(e[0].notice.code, NoticeCode::application_gone);
  EXPECT_EQ(e[0].notice.kind, NoticeKind::Warning);
  EXPECT_EQ(e[0].notice.source, "system");
  // Counted from the removal of the last stream, with room for about two steps of 100 ms.
  EXPECT_NEAR(e[0].at - gone_at, 4.0, 0.21);
  EXPECT_EQ(e[1].notice.message, TEXT_APP_BACK);
  EXPECT_EQ(e[1].notice.code, NoticeCode::application_back);
  EXPECT_EQ(e[1].notice.kind, NoticeKind::Info);
  EXPECT_LE(e[1].at - back_at, 0.3);
  EXPECT_EQ(host.whole.mounted, (std::vector<std::string>{"speakers"}));

  // What was sent: never the music; the meeting's streams, alone or added up; the whole output
  // only while the application was gone, on a stretch of its own.
  auto chunks = fake::drain_all(run.rx);
  // Keyed by the chunk's stream number, which grows with each switch: 0 is the application, 1 the
  // whole output, 2 the application again.
  std::map<std::uint32_t, std::set<float>> values;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.source, kSystemSource);
    EXPECT_EQ(c.rate, 48000u);
    for (float v : c.samples) values[c.stream].insert(v);
  }
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(values[0].contains(kMeeting));
  EXPECT_TRUE(values[0].contains(kMeetingSecond));
  EXPECT_TRUE(values[0].contains(kMeeting + kMeetingSecond)) << "two streams at once are added up";
  EXPECT_FALSE(values[0].contains(kMusic));
  // Not even a zero is allowed here, so the fallback stretch has no padding and no leftover of the
  // application.
  EXPECT_EQ(values[1], (std::set<float>{kWhole}));
  EXPECT_TRUE(values[2].contains(kMeeting));
  EXPECT_FALSE(values[2].contains(kMusic));
  for (auto& [stream_number, seen] : values) {
    for (float v : seen) EXPECT_TRUE(v == 0.0f || v == kMeeting || v == kMeetingSecond || v == kMeeting + kMeetingSecond || v == kWhole) << v;
  }
  Chunk c;
  // Disconnected, rather than merely empty, shows that the source dropped its sender when it
  // ended.
  EXPECT_EQ(run.rx.try_receive(c), Received::Disconnected);
}

TEST(ApplicationSource, StartWithoutTheApplicationOrWithoutAListing) {
  {
    AppRun run;
    run.host->streams = {stream(2, 20, "Música")};
    run.pacer->script = [&](double t) {
      run.host->play_step({{2, kMusic}}, kWhole);
      if (t >= 1.0) run.stop->store(true);
    };
    auto started = run.spawn("pid:10");
    ASSERT_TRUE(started) << started.error();
    started->thread.join();
    ASSERT_EQ(run.notices.entries.size(), 1u);
    EXPECT_EQ(run.notices.entries[0].notice.message, TEXT_APP_GONE);
    // An application missing from the first listing is reported without the 4 s wait, which
    // applies to one whose streams were listed at the start.
    EXPECT_EQ(run.notices.entries[0].at, 0.0) << "said at once";
    EXPECT_TRUE(run.host->opened.empty());
    auto chunks = fake::drain_all(run.rx);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().samples.front(), kWhole) << "the whole output from the start";
  }
  {
    AppRun run;
    run.host->list_error = "Connection refused";
    auto started = run.spawn("pid:10");
    // A listing that fails at the start is returned by the spawn itself, with the platform's
    // reason appended, so there is no thread to join.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, ErrorCode::unavailable);
    EXPECT_EQ(started.error().text, "No pudimos leer qué aplicaciones suenan: Connection refused");
  }
}

TEST(ApplicationSource, AStreamThatCannotBeCapturedFallsBackOnceWithoutFlapping) {
  AppRun run;
  run.host->streams = {stream(1, 10, "Reunión")};
  // The stream is listed throughout but every attempt to capture it fails, so the application
  // counts as absent although it appears to be playing.
  run.host->refuse = {1};
  run.pacer->script = [&](double t) {
    run.host->play_step({}, kWhole);
    // Eight seconds beyond the expected fallback leave time for a false "back" notice or a second
    // mount to show up.
    if (t >= 12.0) run.stop->store(true);
  };
  ::testing::internal::CaptureStderr();
  auto started = run.spawn("pid:10");
  ASSERT_TRUE(started) << started.error();
  started->thread.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.notices.messages(), (std::vector<std::string>{TEXT_APP_GONE}));
  EXPECT_NEAR(run.notices.entries[0].at, 4.0, 0.21);
  EXPECT_EQ(run.host->whole.mounted.size(), 1u);
  EXPECT_NE(err.find("[audio] no pudimos escuchar el flujo 1 de la aplicación"), std::string::npos) << err;
  // One line in 12 s: a capture that keeps failing must not fill the log.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "said once: " << err;
}

}  // namespace
}  // namespace quorella::audio
