// The records that cross the command bridge: command results, event payloads and the
// recording metadata, with their compact JSON.
//
// Plain values: copyable, no resources, safe to use from any thread. Member names are the JSON
// member names; `to_json` writes the members in the documented order and `to_compact_json`
// gives the text sent to the page (no spaces, no line breaks). f32 members are written in
// their shortest 32-bit form (0.6f is written 0.6, not 0.6000000238418579).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorella::audio {

using Json = nlohmann::ordered_json;

// Result of start_recording.
struct Started {
  std::string id;
  bool systemAudio = false;
  std::string microphone;                // name of the input device actually opened
  std::optional<std::string> warning;    // why system audio failed to start; null otherwise
};

// Result of stop_recording.
struct Finished {
  std::string id;
  double seconds = 0.0;           // encoded audio, after silence trimming
  std::uint64_t bytes = 0;        // size of the MP3 file
  double trimmedSeconds = 0.0;    // silence left out
};

// Payload of "recording-tick".
struct Tick {
  double seconds = 0.0;
  double elapsedSeconds = 0.0;
  float microphoneLevel = 0.0f;   // 0.0 to 1.0
  float systemLevel = 0.0f;       // 0.0 to 1.0
};

// How the page presents a Notice; written "info" / "warning".
enum class NoticeKind { Info, Warning };

// Payload of "recording-notice".
struct Notice {
  std::string source;                    // "microphone" or "system"
  std::optional<std::string> device;     // null when no device is concerned
  std::string message;
  NoticeKind kind = NoticeKind::Info;
  bool settings = false;                 // offer to open the privacy settings
};

// Payload of "recording-failed".
struct Failed {
  std::string message;
};

// Element of the result of input_devices.
struct InputDevice {
  std::string id;
  std::string name;
  bool isDefault = false;
};

// Element of the result of audio_windows.
struct AudioWindow {
  std::string id;
  std::uint32_t pid = 0;
  std::string title;
};

// One recording of the store (the sidecar "{id}.json" plus the size of "{id}.mp3").
// `bytes` is never written: not to the sidecar, not to the page; readers take it from the file.
struct RecordingMeta {
  std::string id;
  std::uint64_t startedAtMs = 0;
  double seconds = 0.0;
  std::uint64_t bytes = 0;
  bool finished = false;
  bool systemAudio = false;

  bool operator==(const RecordingMeta&) const = default;
};

std::string_view to_string(NoticeKind kind);

Json to_json(const Started& value);
Json to_json(const Finished& value);
Json to_json(const Tick& value);
Json to_json(const Notice& value);
Json to_json(const Failed& value);
Json to_json(const InputDevice& value);
Json to_json(const AudioWindow& value);
// The five members `id`, `startedAtMs`, `seconds`, `finished`, `systemAudio` (no `bytes`).
Json to_json(const RecordingMeta& value);

// Compact text of a JSON value; invalid UTF-8 in strings is replaced, never thrown.
std::string compact(const Json& value);

template <typename Record>
std::string to_compact_json(const Record& value) {
  return compact(to_json(value));
}

template <typename Record>
std::string to_compact_json(const std::vector<Record>& values) {
  Json array = Json::array();
  for (const auto& value : values) array.push_back(to_json(value));
  return compact(array);
}

// A 32-bit float as the JSON number of its shortest decimal form (NaN and infinities: null).
Json f32_number(float value);

}  // namespace quorella::audio
