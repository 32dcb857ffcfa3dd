// An energy-based voice detector over 30 ms frame levels: finds the stretches where someone
// speaks, with an adaptive threshold above the recording's own noise floor.
#pragma once
#include <vector>

namespace quorella_local {

struct Stretch {
  double start_s;
  double end_s;
};

// Frames louder than max(noise floor + 12 dB, -55 dBFS) count as voice; gaps under 0.6 s are
// bridged and stretches under 0.3 s dropped. The noise floor is the 10th percentile level.
std::vector<Stretch> find_speech(const std::vector<float>& frame_db, int frame_ms);

}  // namespace quorella_local
