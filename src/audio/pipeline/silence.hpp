// SilenceTrimmer: drops the middle of every quiet stretch longer than 20 s, keeping one second
// at each end, and counts what it removed.
//
// Single-threaded, owned by the mixing thread. Blocks are moved, never copied; a discarded block
// is freed at once; at most 101 blocks are ever held (about 3.9 MB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quorella::audio {

using SampleBlock = std::vector<float>;

class SilenceTrimmer {
 public:
  static constexpr float LOUDNESS_THRESHOLD = 0.01f;  // at least this is sound; below or NaN is quiet
  static constexpr std::size_t LONG_SILENCE = 101;    // quiet windows that start trimming
  static constexpr std::size_t KEPT_MARGIN = 5;       // windows kept at each end of a trimmed stretch

  explicit SilenceTrimmer(bool enabled);

  // Clears `out`, takes the window and puts into `out`, in playing order, the blocks that are
  // now final. The caller writes all of `out` before the next call (which clears it, freeing the
  // blocks). `level`: see `level_of`.
  void push(SampleBlock&& window, std::vector<SampleBlock>& out, float level);

  // Clears `out`, moves every held block into it in order and ends trimming. Called once, at
  // the end of the recording.
  void drain(std::vector<SampleBlock>& out);

  // The level a window is judged by: the larger of its two levels; when one is NaN, the other.
  static float level_of(float microphone_level, float system_level);

  std::uint64_t trimmed_samples() const { return trimmed_samples_; }
  bool enabled() const { return enabled_; }
  bool trimming() const { return trimming_; }
  std::size_t held() const { return held_.size(); }

 private:
  bool enabled_;
  std::deque<SampleBlock> held_;
  bool trimming_ = false;
  std::uint64_t trimmed_samples_ = 0;
};

}  // namespace quorella::audio
