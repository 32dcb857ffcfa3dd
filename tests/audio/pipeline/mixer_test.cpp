#include "audio/pipeline/mixer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace quorella::audio {
namespace {

using namespace std::chrono_literals;

const Instant T0{};  // fake clock

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

std::vector<float> ramp(std::size_t n, float from = 0.0f, float step = 0.001f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = from + step * static_cast<float>(i);
  return x;
}

TEST(LinearResampler, UpsamplesSixteenKilohertzWithOneSampleLag) {
  LinearResampler resampler(16'000);
  std::vector<float> out;
  const auto x = ramp(160, 0.3f, 0.01f);
  resampler.process(x, out);
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], x[0] / 3.0f, 1e-7);
  EXPECT_NEAR(out[3], x[0], 1e-6);

  // The next block continues from the carried position: no jump at the boundary.
  const auto y = ramp(160, x.back() + 0.01f, 0.01f);
  std::vector<float> next;
  resampler.process(y, next);
  ASSERT_FALSE(next.empty());
  const float step = 0.01f / 3.0f;
  EXPECT_NEAR(next[0] - out.back(), step, 1e-4);
  for (std::size_t i = 1; i < next.size(); ++i) ASSERT_NEAR(next[i] - next[i - 1], step, 1e-4) << i;
}

TEST(LinearResampler, CountsFollowTheAccumulatedPosition) {
  LinearResampler resampler(44'100);
  std::vector<float> out;
  resampler.process(constant(441, 0.5f), out);
  EXPECT_EQ(out.size(), 481u);

  // Over many blocks the output rate is exactly 48 kHz on average.
  std::size_t total = out.size();
  for (int i = 1; i < 1000; ++i) {
    resampler.process(constant(441, 0.5f), out);
    total += out.size();
  }
  EXPECT_NEAR(static_cast<double>(total), 441'000.0 * 48'000.0 / 44'100.0, 1.0);

  resampler.process({}, out);
  EXPECT_TRUE(out.empty());
}

TEST(LinearResampler, FortyEightKilohertzPassesThroughBitForBit) {
  LinearResampler resampler(48'000);
  std::vector<float> out;
  const auto x = ramp(1000, -0.7f, 0.0013f);
  resampler.process(x, out);
  ASSERT_EQ(out.size(), x.size());
  EXPECT_EQ(std::memcmp(out.data(), x.data(), x.size() * sizeof(float)), 0);
}

TEST(LinearResampler, ZeroRateYieldsNothingInsteadOfSpinning) {
  LinearResampler resampler(0);
  std::vector<float> out{1.0f};
  resampler.process(constant(10, 0.5f), out);
  EXPECT_TRUE(out.empty());
}

TEST(WindowMixer, MicrophoneAloneCutsAsSoonAsAWindowIsQueued) {
  WindowMixer mixer;
  mixer.push(SOURCE_MICROPHONE, constant(9599, 0.5f), T0);
  EXPECT_FALSE(mixer.next_window(T0 + 10ms));
  mixer.push(SOURCE_MICROPHONE, constant(1, 0.5f), T0 + 20ms);
  auto window = mixer.next_window(T0 + 20ms);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->samples.size(), 9600u);
  EXPECT_FLOAT_EQ(window->microphone_level, 0.5f);
  EXPECT_EQ(window->system_level, 0.0f);
  EXPECT_FALSE(window->has_system);
  EXPECT_FALSE(mixer.next_window(T0 + 20ms));
  EXPECT_EQ(mixer.queued(SOURCE_MICROPHONE), 0u);
}

TEST(WindowMixer, BothSourcesMustHoldAWholeWindow) {
  WindowMixer mixer;
  mixer.push(SOURCE_MICROPHONE, constant(9600, 0.25f), T0);
  mixer.push(SOURCE_SYSTEM, constant(5000, 0.5f), T0);
  EXPECT_FALSE(mixer.next_window(T0 + 1ms));
  mixer.push(SOURCE_SYSTEM, constant(4600, 0.5f), T0 + 2ms);
  auto window = mixer.next_window(T0 + 2ms);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->has_system);
  EXPECT_FLOAT_EQ(window->samples[0], 0.75f);
  EXPECT_FLOAT_EQ(window->microphone_level, 0.25f);
  EXPECT_FLOAT_EQ(window->system_level, 0.5f);

  // The system ahead, the microphone behind: wait for the microphone.
  mixer.push(SOURCE_SYSTEM, constant(9600, 0.5f), T0 + 3ms);
  mixer.push(SOURCE_MICROPHONE, constant(100, 0.5f), T0 + 3ms);
  EXPECT_FALSE(mixer.next_window(T0 + 4ms));
}

TEST(WindowMixer, StalledSourceStopsHoldingTheOtherBackAndRestartsFresh) {
  WindowMixer mixer;
  mixer.push(SOURCE_SYSTEM, constant(4000, 0.9f), T0);  // then the system stalls
  // The microphone keeps delivering 100 ms blocks; while the system counts as present (less
  // than 1.5 s since its last push) no window is cut, although the microphone has plenty.
  for (int i = 0; i < 15; ++i) {
    mixer.push(SOURCE_MICROPHONE, constant(4800, 0.1f), T0 + i * 100ms);
    ASSERT_FALSE(mixer.next_window(T0 + i * 100ms)) << i;
  }
  // At 1.5 s the system is stale: its queue is emptied and the microphone goes on alone.
  mixer.push(SOURCE_MICROPHONE, constant(4800, 0.1f), T0 + 1500ms);
  auto window = mixer.next_window(T0 + 1500ms);
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->has_system);
  EXPECT_EQ(window->system_level, 0.0f);
  EXPECT_EQ(mixer.queued(SOURCE_SYSTEM), 0u);
  EXPECT_FLOAT_EQ(window->samples[0], 0.1f);
  int more = 0;
  while (mixer.next_window(T0 + 1500ms)) ++more;
  EXPECT_EQ(more, 7);  // 16 x 4800 samples = 8 windows in all

  // The system comes back: its new samples start a fresh queue and hold the microphone back again.
  mixer.push(SOURCE_SYSTEM, constant(200, 0.3f), T0 + 1600ms);
  EXPECT_EQ(mixer.queued(SOURCE_SYSTEM), 200u);
  mixer.push(SOURCE_MICROPHONE, constant(9600, 0.1f), T0 + 1600ms);
  EXPECT_FALSE(mixer.next_window(T0 + 1600ms));
}

TEST(WindowMixer, PushAfterAStallDropsTheOldSamples) {
  WindowMixer mixer;
  mixer.push(SOURCE_SYSTEM, constant(3000, 0.9f), T0);
  mixer.push(SOURCE_SYSTEM, constant(100, 0.2f), T0 + 1500ms);
  EXPECT_EQ(mixer.queued(SOURCE_SYSTEM), 100u);
  mixer.push(SOURCE_SYSTEM, constant(100, 0.2f), T0 + 2999ms);
  EXPECT_EQ(mixer.queued(SOURCE_SYSTEM), 200u);
  EXPECT_EQ(mixer.dropped(), 0u);
}

TEST(WindowMixer, SystemAloneAndNeitherActive) {
  WindowMixer mixer;
  mixer.push(SOURCE_SYSTEM, constant(9600, 0.4f), T0);
  auto window = mixer.next_window(T0);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->microphone_level, 0.0f);
  EXPECT_TRUE(window->has_system);
  // Both stale: nothing, and leftovers are discarded.
  mixer.push(SOURCE_SYSTEM, constant(500, 0.4f), T0);
  EXPECT_FALSE(mixer.next_window(T0 + 2s));
  EXPECT_FALSE(mixer.has_samples());
  // Unknown sources are ignored.
  mixer.push(7, constant(9600, 0.4f), T0 + 2s);
  EXPECT_FALSE(mixer.has_samples());
}

TEST(WindowMixer, FullQueueKeepsTheNewestSamplesAndForcesAWindow) {
  WindowMixer mixer;
  std::vector<float> block = ramp(100'000, 0.0f, 1.0f / 100'000.0f);
  mixer.push(SOURCE_MICROPHONE, block, T0);
  EXPECT_EQ(mixer.queued(SOURCE_MICROPHONE), 96'000u);
  EXPECT_EQ(mixer.dropped(), 4'000u);
  mixer.push(SOURCE_MICROPHONE, constant(10, 0.0f), T0);
  EXPECT_EQ(mixer.dropped(), 4'010u);

  // The system is active with less than a window, yet the full microphone queue forces a cut.
  mixer.push(SOURCE_SYSTEM, constant(10, 0.0f), T0);
  auto window = mixer.next_window(T0 + 1ms);
  ASSERT_TRUE(window);
  EXPECT_FLOAT_EQ(window->samples[0], block[4'010]);

  // A system queue at its limit forces a window too (microphone stale).
  WindowMixer other;
  other.push(SOURCE_SYSTEM, constant(96'000, 0.1f), T0);
  other.push(SOURCE_MICROPHONE, constant(10, 0.1f), T0 + 1600ms);
  EXPECT_EQ(other.queued(SOURCE_SYSTEM), 96'000u);
  // Microphone active with less than a window holds everything back...
  EXPECT_FALSE(other.next_window(T0 + 1600ms));
}

TEST(WindowMixer, LoudSumIsDividedByItsPeak) {
  WindowMixer mixer;
  auto microphone = constant(9600, 0.1f);
  auto system = constant(9600, 0.1f);
  microphone[17] = 0.8f;
  system[17] = 0.6f;
  mixer.push(SOURCE_MICROPHONE, microphone, T0);
  mixer.push(SOURCE_SYSTEM, system, T0);
  auto window = mixer.next_window(T0);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->samples[17], 1.0f);
  EXPECT_FLOAT_EQ(window->samples[0], 0.2f / 1.4f);

  // A NaN sample does not decide the scaling.
  WindowMixer quiet;
  auto with_nan = constant(9600, 0.5f);
  with_nan[3] = std::nanf("");
  quiet.push(SOURCE_MICROPHONE, with_nan, T0);
  window = quiet.next_window(T0);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->samples[0], 0.5f);
}

TEST(WindowMixer, TakeWindowEmptiesShortQueues) {
  WindowMixer mixer;
  mixer.push(SOURCE_MICROPHONE, constant(3000, 0.5f), T0);
  MixedWindow window = mixer.take_window();
  EXPECT_EQ(window.samples.size(), 3000u);
  EXPECT_FALSE(window.has_system);

  mixer.push(SOURCE_MICROPHONE, constant(1000, 0.5f), T0);
  mixer.push(SOURCE_SYSTEM, constant(2000, 0.5f), T0);
  window = mixer.take_window();
  ASSERT_EQ(window.samples.size(), 2000u);
  EXPECT_TRUE(window.has_system);
  EXPECT_FLOAT_EQ(window.samples[999], 1.0f);
  EXPECT_FLOAT_EQ(window.samples[1000], 0.5f);
  // RMS over the whole window, zero padding included.
  EXPECT_FLOAT_EQ(window.microphone_level, 0.5f * std::sqrt(0.5f));

  window = mixer.take_window();
  ASSERT_EQ(window.samples.size(), 1u);
  EXPECT_EQ(window.samples[0], 0.0f);
}

// Every shape of window (either queue shorter than the other, empty, over full scale) cut into
// a recycled buffer full of stale samples gives what a plain sum over zero-padded parts gives:
// the same samples, levels and scaling as a fresh buffer.
TEST(WindowMixer, WindowsCutIntoRecycledBuffersMatchThePlainMix) {
  struct Case {
    std::size_t microphone, system;
    float gain;  // 3.0: the sum goes over full scale and is divided by its peak
  };
  const Case cases[] = {{9600, 9600, 1.0f}, {9600, 9600, 3.0f}, {9600, 0, 1.0f},  {0, 9600, 1.0f},
                        {2001, 9600, 1.0f}, {9600, 37, 3.0f},   {5, 3, 1.0f},     {0, 0, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "microphone " << c.microphone << ", system " << c.system << ", gain " << c.gain);
    std::vector<float> a(c.microphone), b(c.system);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = c.gain * std::sin(0.01f * static_cast<float>(i));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = c.gain * 0.7f * std::cos(0.013f * static_cast<float>(i));

    const std::size_t n = std::max<std::size_t>(std::max(a.size(), b.size()), 1);
    std::vector<float> sum(n, 0.0f);
    double aa = 0.0, bb = 0.0;
    float peak = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = i < a.size() ? a[i] : 0.0f, y = i < b.size() ? b[i] : 0.0f;
      aa += static_cast<double>(x) * x;
      bb += static_cast<double>(y) * y;
      sum[i] = x + y;
      peak = std::max(peak, std::fabs(sum[i]));
    }

    WindowMixer mixer;
    mixer.recycle(constant(9600, 7.0f));
    if (!a.empty()) mixer.push(SOURCE_MICROPHONE, a, T0);
    if (!b.empty()) mixer.push(SOURCE_SYSTEM, b, T0);
    const MixedWindow window = mixer.take_window();
    ASSERT_EQ(window.samples.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(window.samples[i], peak > 1.0f ? sum[i] / peak : sum[i]) << i;
    EXPECT_NEAR(window.microphone_level, std::sqrt(aa / static_cast<double>(n)), 1e-5);
    EXPECT_NEAR(window.system_level, std::sqrt(bb / static_cast<double>(n)), 1e-5);
    EXPECT_EQ(window.has_system, !b.empty());
    EXPECT_FALSE(mixer.has_samples());
  }
}

TEST(WindowMixer, QueueKeepsOrderOverManyOddSizedPushes) {
  WindowMixer mixer;
  float next = 0.0f;
  float expected = 0.0f;
  Instant now = T0;
  for (int round = 0; round < 60; ++round) {  // many pushes of odd sizes, windows cut in between
    std::vector<float> block(7'777);
    for (auto& sample : block) sample = next += 1e-6f;
    mixer.push(SOURCE_MICROPHONE, block, now);
    while (auto window = mixer.next_window(now)) {
      for (float sample : window->samples) {
        expected += 1e-6f;
        ASSERT_EQ(sample, expected);
      }
    }
    now += 100ms;
  }
  EXPECT_EQ(mixer.dropped(), 0u);
}

// Both sources tick at the same instants (a spike every second: 0.5 from the microphone, 0.25
// from the system audio), each delivering 20 ms blocks stamped with their capture instant. One
// source stops at 5 s for a while and comes back on a new stream, as after a reconnection; the
// spikes after that must still coincide (within 40 ms), in a recording of 20 s.
struct Stall {
  const char* what;
  std::uint8_t source;
  std::chrono::milliseconds pause;
  std::chrono::milliseconds late_start{0};  // the other source starts this much later
};

struct SpikeTimes {
  std::vector<std::int64_t> microphone, system;  // output sample index of each second's spike, -1 if missing
};

SpikeTimes record_with_stall(const Stall& stall) {
  constexpr std::size_t kBlock = 960;  // 20 ms
  constexpr int kSeconds = 20;
  const Instant start = T0 + 1s;
  WindowMixer mixer;
  std::vector<float> out;
  std::uint32_t streams[SOURCES] = {0, 0};
  bool paused[SOURCES] = {false, false};
  const auto stall_from = 5000ms;
  for (std::int64_t step = 0; step < kSeconds * 50; ++step) {
    const auto t = std::chrono::milliseconds(step * 20);
    const Instant now = start + t + 20ms;
    for (std::uint8_t source = 0; source < SOURCES; ++source) {
      const bool other = source != stall.source;
      if (other && t < stall.late_start) continue;
      const bool stalled = !other && t >= stall_from && t < stall_from + stall.pause;
      if (stalled) {
        paused[source] = true;
        continue;
      }
      if (paused[source]) ++streams[source], paused[source] = false;
      std::vector<float> block(kBlock, 0.0f);
      const std::int64_t first = step * static_cast<std::int64_t>(kBlock);
      const std::int64_t spike = (first + 47'999) / 48'000 * 48'000;  // the next whole second
      if (spike < first + static_cast<std::int64_t>(kBlock)) block[spike - first] = source == 0 ? 0.5f : 0.25f;
      mixer.push(source, block, now, BlockTiming{streams[source], now});
    }
    while (auto w = mixer.next_window(now)) out.insert(out.end(), w->samples.begin(), w->samples.end());
  }
  while (mixer.has_samples()) {
    auto w = mixer.take_window();
    out.insert(out.end(), w.samples.begin(), w.samples.end());
  }
  SpikeTimes times;
  std::vector<std::int64_t> mic, sys;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float v = out[i];
    if (std::fabs(v - 0.5f) < 1e-6f || std::fabs(v - 0.75f) < 1e-6f) mic.push_back(static_cast<std::int64_t>(i));
    if (std::fabs(v - 0.25f) < 1e-6f || std::fabs(v - 0.75f) < 1e-6f) sys.push_back(static_cast<std::int64_t>(i));
  }
  times.microphone = mic;
  times.system = sys;
  return times;
}

TEST(WindowMixer, SourcesStayTogetherAfterAStallOrALateStart) {
  const Stall cases[] = {
      {"system pauses 300 ms", SOURCE_SYSTEM, 300ms},
      {"system pauses 1000 ms", SOURCE_SYSTEM, 1000ms},
      {"system pauses 1400 ms", SOURCE_SYSTEM, 1400ms},
      {"system pauses 2500 ms (counted as gone)", SOURCE_SYSTEM, 2500ms},
      {"microphone pauses 500 ms", SOURCE_MICROPHONE, 500ms},
      {"microphone pauses 1400 ms", SOURCE_MICROPHONE, 1400ms},
      {"microphone pauses 1400 ms, system started 300 ms late", SOURCE_MICROPHONE, 1400ms, 300ms},
      {"system pauses 300 ms, microphone started 700 ms late", SOURCE_SYSTEM, 300ms, 700ms},
  };
  for (const auto& c : cases) {
    const auto times = record_with_stall(c);
    // Spikes at whole seconds; the stalled source misses those inside its pause. The last 12
    // (8 s to 19 s, after every stall) pair up from the end.
    const auto& resumed = c.source == SOURCE_MICROPHONE ? times.microphone : times.system;
    const auto& steady = c.source == SOURCE_MICROPHONE ? times.system : times.microphone;
    ASSERT_GE(resumed.size(), 12u) << c.what;
    ASSERT_GE(steady.size(), 12u) << c.what;
    for (std::size_t k = 1; k <= 12; ++k) {
      const auto r = resumed[resumed.size() - k], s = steady[steady.size() - k];
      EXPECT_LE(std::llabs(r - s), 1920) << c.what << ": the spike of second " << 20 - k << " is " << (r - s) / 48.0
                                         << " ms off";
    }
  }
}

}  // namespace
}  // namespace quorella::audio
