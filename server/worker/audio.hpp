// Decoding an uploaded MP3 (libmpg123) into the 16 kHz mono 16-bit WAV that transcription
// programs take, while measuring the energy of every 30 ms frame for the voice detector.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorella_local {

inline constexpr int kSpeechRate = 16000;
inline constexpr int kFrameMs = 30;

struct DecodedAudio {
  double seconds = 0;
  std::vector<float> frame_db;  // RMS level of each 30 ms frame in dBFS (floor -100)
};

// Streams `mp3` into `wav` (written only when not empty). Errors are Spanish texts.
std::expected<DecodedAudio, std::string> decode_to_wav(const std::filesystem::path& mp3,
                                                       const std::filesystem::path& wav);

}  // namespace quorella_local
