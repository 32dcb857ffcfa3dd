/*
 * Turns per-frame loudness levels into time stretches of speech in one forward pass. The threshold
 * comes from a partly sorted copy, because the scan needs the frames in time order.
 */
#include "worker/vad.hpp"

#include <algorithm>

namespace quorella_local {

std::vector<Stretch> find_speech(const std::vector<float>& frame_db, int frame_ms) {
  std::vector<Stretch> out;
  if (frame_db.empty()) return out;
  std::vector<float> sorted = frame_db;
  const size_t k = sorted.size() / 10;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(k), sorted.end());
  const float floor_db = sorted[k];
  const float threshold = std::max(floor_db + 12.0f, -55.0f);
  const double frame_s = frame_ms / 1000.0;
  // With 30 ms frames max_gap is 20 and min_len is 10: 19 quiet frames (0.57 s) are bridged, 20
  // end the stretch.
  const size_t max_gap = static_cast<size_t>(0.6 / frame_s);
  const size_t min_len = static_cast<size_t>(0.3 / frame_s);

  size_t i = 0;
  const size_t n = frame_db.size();
  while (i < n) {
    if (frame_db[i] < threshold) {
      ++i;
      continue;
    }
    size_t start = i, last = i, j = i + 1;
    while (j < n && j - last <= max_gap) {
      if (frame_db[j] >= threshold) last = j;
      ++j;
    }
    if (last + 1 - start >= min_len) out.push_back({start * frame_s, (last + 1) * frame_s});
    i = last + 1;
  }
  return out;
}

}  // namespace quorella_local
