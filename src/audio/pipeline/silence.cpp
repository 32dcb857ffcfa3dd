/*
 * Quiet windows wait in held_ until a loud one releases them in order or their number reaches
 * LONG_SILENCE. From then on the middle is discarded and counted, and held_ keeps only the tail
 * that the next loud window or drain() puts out.
 */
#include "audio/pipeline/silence.hpp"

#include <cmath>
#include <utility>

namespace quorella::audio {

SilenceTrimmer::SilenceTrimmer(bool enabled) : enabled_(enabled) {}

float SilenceTrimmer::level_of(float microphone_level, float system_level) {
  return std::fmax(microphone_level, system_level);  // fmax picks the other value when one is NaN
}

void SilenceTrimmer::push(SampleBlock&& window, std::vector<SampleBlock>& out, float level) {
  out.clear();
  if (!enabled_) {
    out.push_back(std::move(window));
    return;
  }
  if (level >= LOUDNESS_THRESHOLD) {  // false for NaN: NaN is quiet
    for (auto& block : held_) out.push_back(std::move(block));
    held_.clear();
    out.push_back(std::move(window));
    trimming_ = false;
    return;
  }
  held_.push_back(std::move(window));
  if (!trimming_) {
    // The 101st quiet window sends 5 out as the leading margin; the loop below drops 91 of the
    // other 96. Each later quiet window then pushes out one.
    if (held_.size() < LONG_SILENCE) return;
    trimming_ = true;
    for (std::size_t i = 0; i < KEPT_MARGIN && !held_.empty(); ++i) {
      out.push_back(std::move(held_.front()));
      held_.pop_front();
    }
  }
  while (held_.size() > KEPT_MARGIN) {
    trimmed_samples_ += held_.front().size();
    held_.pop_front();  // freed at once
  }
}

void SilenceTrimmer::drain(std::vector<SampleBlock>& out) {
  out.clear();
  for (auto& block : held_) out.push_back(std::move(block));
  held_.clear();
  trimming_ = false;
}

}  // namespace quorella::audio
