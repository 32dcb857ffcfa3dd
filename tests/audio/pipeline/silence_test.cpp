/*
 * Feeds numbered windows and hand-picked loudness levels to a SilenceTrimmer and checks which
 * windows come out, in what order, and how many samples were dropped. The level is passed
 * separately, so the samples serve as labels: the first one carries the window's number, and
 * numbers() reads it back from the output. A push replaces what the output vector held, so tests
 * that follow a long run collect the numbers after each push. The limits checked are 100 quiet
 * windows held whole and five kept at each end of a longer stretch.
 */
#include "audio/pipeline/silence.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorella::audio {
namespace {

// These lie on either side of the 0.01 threshold that ThresholdIsInclusiveAndNanIsQuiet pins down.
constexpr float QUIET = 0.001f;
constexpr float LOUD = 0.2f;

// A window whose first sample carries its number, so the output order can be checked.
SampleBlock window(int number, std::size_t size = 9600) {
  SampleBlock block(size, 0.0f);
  block[0] = static_cast<float>(number);
  return block;
}

std::vector<int> numbers(const std::vector<SampleBlock>& blocks) {
  std::vector<int> result;
  for (const auto& block : blocks) result.push_back(static_cast<int>(block[0]));
  return result;
}

std::vector<int> range(int from, int to) {  // [from, to)
  std::vector<int> result;
  for (int i = from; i < to; ++i) result.push_back(i);
  return result;
}

TEST(SilenceTrimmer, DisabledPassesEveryWindowStraightThrough) {
  SilenceTrimmer trimmer(false);
  std::vector<SampleBlock> out;
  for (int i = 0; i < 200; ++i) {
    // The list must hold just the newest window although nothing clears it here, so push has to
    // replace earlier output, not append to it.
    trimmer.push(window(i), out, QUIET);
    ASSERT_EQ(numbers(out), std::vector<int>{i});
  }
  EXPECT_EQ(trimmer.trimmed_samples(), 0u);
  EXPECT_EQ(trimmer.held(), 0u);
}

TEST(SilenceTrimmer, HundredQuietWindowsAreReleasedWholeBeforeSound) {
  SilenceTrimmer trimmer(true);
  std::vector<SampleBlock> out;
  for (int i = 0; i < 100; ++i) {
    trimmer.push(window(i), out, QUIET);
    ASSERT_TRUE(out.empty()) << i;
  }
  trimmer.push(window(100), out, LOUD);
  EXPECT_EQ(numbers(out), range(0, 101));
  EXPECT_EQ(trimmer.trimmed_samples(), 0u);
  EXPECT_FALSE(trimmer.trimming());
}

TEST(SilenceTrimmer, HundredFirstQuietWindowStartsTrimming) {
  SilenceTrimmer trimmer(true);
  std::vector<SampleBlock> out;
  for (int i = 0; i < 100; ++i) trimmer.push(window(i), out, QUIET);
  trimmer.push(window(100), out, QUIET);
  // At 101 quiet windows the first 5 are written, the last 5 (96 to 100) stay held and the 91
  // between are dropped: 91 x 9600 = 873 600 samples.
  EXPECT_EQ(numbers(out), range(0, 5));
  EXPECT_EQ(trimmer.trimmed_samples(), 873'600u);  // 91 windows, 18.2 s
  EXPECT_EQ(trimmer.held(), 5u);
  EXPECT_TRUE(trimmer.trimming());
}

TEST(SilenceTrimmer, LongStretchKeepsOneSecondAtEachEnd) {
  SilenceTrimmer trimmer(true);
  std::vector<SampleBlock> out;
  std::vector<int> written;
  std::size_t most_held = 0;
  for (int i = 0; i < 150; ++i) {
    trimmer.push(window(i), out, QUIET);
    // Sampled after each push because the peak comes midway: 100 windows are held just before
    // trimming starts, 5 afterwards.
    most_held = std::max(most_held, trimmer.held());
    for (int n : numbers(out)) written.push_back(n);
  }
  trimmer.push(window(150), out, LOUD);
  for (int n : numbers(out)) written.push_back(n);
  std::vector<int> expected = range(0, 5);
  for (int n : range(145, 151)) expected.push_back(n);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(trimmer.trimmed_samples(), 1'344'000u);  // 140 windows, 28 s
  EXPECT_LE(most_held, 101u);
}

// Sound ends a trimmed stretch: the quiet stretches after it start counting afresh, so pauses
// shorter than the long-silence limit (soft speech under the threshold among them) stay whole.
TEST(SilenceTrimmer, PausesAfterATrimmedSilenceAreWrittenWhole) {
  SilenceTrimmer trimmer(true);
  std::vector<SampleBlock> out;
  std::vector<int> written;
  int next = 0;
  const auto push = [&](float level) {
    trimmer.push(window(next++), out, level);
    for (int n : numbers(out)) written.push_back(n);
  };
  for (int i = 0; i < 150; ++i) push(QUIET);  // trimmed: windows 5 ... 144 go
  push(LOUD);
  ASSERT_EQ(trimmer.trimmed_samples(), 1'344'000u);
  // 6 is just over the five windows kept at an end, and 100 is the longest pause that passes
  // whole. A count carried over from the first stretch would cut them.
  for (const int pause : {6, 50, 100}) {
    written.clear();
    const int first = next;
    for (int i = 0; i < pause; ++i) push(QUIET);
    push(LOUD);
    EXPECT_EQ(written, range(first, next)) << "a pause of " << pause << " windows";
  }
  EXPECT_EQ(trimmer.trimmed_samples(), 1'344'000u) << "nothing after the first stretch is trimmed";
}

TEST(SilenceTrimmer, ThresholdIsInclusiveAndNanIsQuiet) {
  SilenceTrimmer trimmer(true);
  std::vector<SampleBlock> out;
  trimmer.push(window(1), out, 0.01f);
  EXPECT_EQ(numbers(out), std::vector<int>{1});
  // NaN makes every ordered comparison false, so a test of the form level >= threshold puts it on
  // the quiet side, while level < threshold would not.
  trimmer.push(window(2), out, std::nanf(""));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(trimmer.held(), 1u);
  trimmer.push(window(3), out, 0.0099f);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(SilenceTrimmer::level_of(std::nanf(""), 0.3f), 0.3f);
  EXPECT_EQ(SilenceTrimmer::level_of(0.2f, std::nanf("")), 0.2f);
  EXPECT_EQ(SilenceTrimmer::level_of(0.2f, 0.5f), 0.5f);
}

TEST(SilenceTrimmer, DrainWritesTheQuietEndOfARecording) {
  SilenceTrimmer trimmer(true);
  std::vector<SampleBlock> out;
  trimmer.push(window(0), out, LOUD);
  // The first quiet push empties the list of window 0, so the drain is expected to give 1 to 30
  // alone.
  for (int i = 1; i <= 30; ++i) trimmer.push(window(i), out, QUIET);
  trimmer.drain(out);
  EXPECT_EQ(numbers(out), range(1, 31));
  EXPECT_EQ(trimmer.held(), 0u);

  // While trimming, the drain keeps the five held windows.
  SilenceTrimmer trimming(true);
  // 120 quiet windows pass the limit, so 0 to 4 are already out, 5 to 114 are dropped and 115 to
  // 119 wait for the drain.
  for (int i = 0; i < 120; ++i) trimming.push(window(i), out, QUIET);
  trimming.drain(out);
  EXPECT_EQ(numbers(out), range(115, 120));
  EXPECT_FALSE(trimming.trimming());
}

TEST(SilenceTrimmer, BlocksAreMovedNotCopied) {
  SilenceTrimmer trimmer(true);
  std::vector<SampleBlock> out;
  SampleBlock block = window(7);
  // Moving a vector keeps its heap buffer, so finding the same address in the output shows that no
  // step copied the samples.
  const float* data = block.data();
  trimmer.push(std::move(block), out, QUIET);
  trimmer.push(window(8), out, LOUD);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data(), data);
  // Counting trimmed samples uses each window's own length (short windows at the end).
  SilenceTrimmer short_windows(true);
  for (int i = 0; i < 101; ++i) short_windows.push(window(i, 100), out, QUIET);
  EXPECT_EQ(short_windows.trimmed_samples(), 9'100u);
}

}  // namespace
}  // namespace quorella::audio
