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

// Less decoded audio than this is no recording at all (an empty or cut-off file).
inline constexpr double kMinAudioSeconds = 0.5;

struct DecodedAudio {
  double seconds = 0;
  std::vector<float> frame_db;  // RMS level of each 30 ms frame in dBFS (floor -100)
};

struct AudioError {
  enum class Code {
    unreadable,  // the file could not be opened
    not_mp3,     // another format (WAV, Ogg, ...) or bytes that are mostly not MP3 frames
    no_audio,    // MP3 frames, but (almost) no audio in them: empty or cut off
    io,          // the working WAV could not be written
  };
  Code code;
  std::string text;  // Spanish, lower case, to follow "No pudimos leer el audio: "
};

// Streams `mp3` into `wav` (written only when not empty).
std::expected<DecodedAudio, AudioError> decode_to_wav(const std::filesystem::path& mp3,
                                                      const std::filesystem::path& wav);

}  // namespace quorella_local
