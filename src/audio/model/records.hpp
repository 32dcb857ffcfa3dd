// The records that cross the command bridge: command results, event payloads and the
// recording metadata, with their compact JSON.
//
// Plain values: copyable, no resources, safe to use from any thread. Member names are the JSON
// member names; `members` lists them once in their JSON order, `to_json` writes them so and `to_compact_json`
// gives the text sent to the page (no spaces, no line breaks). f32 members are written in
// their shortest 32-bit form (0.6f is written 0.6, not 0.6000000238418579).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// What a Notice tells, beside its Spanish text; written as its snake_case name, which never
// changes once released. The page branches on it, never on the text.
enum class NoticeCode {
  microphone_substituted,    // the chosen microphone is missing: `device` records in its place
  microphone_back,           // a microphone records again after none did: `device`
  microphone_switched,       // recording goes on with `device` (the choice came back, or a new default)
  microphone_lost,           // the microphone in use stopped responding: nothing records it now
  microphone_none,           // no microphone opens; the recording goes on without one (`device`: the lost one)
  microphone_switch_failed,  // the new default input does not open: nothing records it now
  system_lost,               // the meeting's audio cannot be captured for now
  system_back,               // the meeting's audio is captured again
  output_switched,           // the output changed; its audio is captured now
  system_silent,             // nothing heard from the meeting's audio for a long while
  application_gone,          // the chosen application plays nothing: the whole output records
  application_back,          // the chosen application plays again: only its audio records
};

// Payload of "recording-notice".
struct Notice {
  std::string source;                    // "microphone" or "system"
  std::optional<std::string> device;     // null when no device is concerned
  NoticeCode code = NoticeCode::system_lost;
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

// Every NoticeKind, in declaration order.
inline constexpr NoticeKind NOTICE_KINDS[] = {NoticeKind::Info, NoticeKind::Warning};

// Every NoticeCode, in declaration order.
inline constexpr NoticeCode NOTICE_CODES[] = {
    NoticeCode::microphone_substituted, NoticeCode::microphone_back,  NoticeCode::microphone_switched,
    NoticeCode::microphone_lost,        NoticeCode::microphone_none,  NoticeCode::microphone_switch_failed,
    NoticeCode::system_lost,            NoticeCode::system_back,      NoticeCode::output_switched,
    NoticeCode::system_silent,          NoticeCode::application_gone, NoticeCode::application_back,
};

std::string_view to_string(NoticeKind kind);
std::string_view to_string(NoticeCode code);

// The members of each record as they cross the bridge, in their JSON order: `visit(name, member)`
// once per member. The one description both the JSON writers below and the page's generated
// types (quorella_gen_bridge_types) are made from, so names and order cannot drift apart.
template <class R, class Visit> requires std::same_as<std::remove_const_t<R>, Started>
void members(R& r, Visit&& visit) {
  visit("id", r.id);
  visit("systemAudio", r.systemAudio);
  visit("microphone", r.microphone);
  visit("warning", r.warning);
}
template <class R, class Visit> requires std::same_as<std::remove_const_t<R>, Finished>
void members(R& r, Visit&& visit) {
  visit("id", r.id);
  visit("seconds", r.seconds);
  visit("bytes", r.bytes);
  visit("trimmedSeconds", r.trimmedSeconds);
}
template <class R, class Visit> requires std::same_as<std::remove_const_t<R>, Tick>
void members(R& r, Visit&& visit) {
  visit("seconds", r.seconds);
  visit("elapsedSeconds", r.elapsedSeconds);
  visit("microphoneLevel", r.microphoneLevel);
  visit("systemLevel", r.systemLevel);
}
template <class R, class Visit> requires std::same_as<std::remove_const_t<R>, Notice>
void members(R& r, Visit&& visit) {
  visit("source", r.source);
  visit("device", r.device);
  visit("code", r.code);
  visit("message", r.message);
  visit("kind", r.kind);
  visit("settings", r.settings);
}
template <class R, class Visit> requires std::same_as<std::remove_const_t<R>, Failed>
void members(R& r, Visit&& visit) {
  visit("message", r.message);
}
template <class R, class Visit> requires std::same_as<std::remove_const_t<R>, InputDevice>
void members(R& r, Visit&& visit) {
  visit("id", r.id);
  visit("name", r.name);
  visit("isDefault", r.isDefault);
}
template <class R, class Visit> requires std::same_as<std::remove_const_t<R>, AudioWindow>
void members(R& r, Visit&& visit) {
  visit("id", r.id);
  visit("pid", r.pid);
  visit("title", r.title);
}
// The five members `id`, `startedAtMs`, `seconds`, `finished`, `systemAudio` (no `bytes`).
template <class R, class Visit> requires std::same_as<std::remove_const_t<R>, RecordingMeta>
void members(R& r, Visit&& visit) {
  visit("id", r.id);
  visit("startedAtMs", r.startedAtMs);
  visit("seconds", r.seconds);
  visit("finished", r.finished);
  visit("systemAudio", r.systemAudio);
}

// Every record that crosses the bridge with the name the page knows it by:
// `visit(std::type_identity<Record>{}, "Record")`.
template <class Visit>
void for_each_record(Visit&& visit) {
  visit(std::type_identity<Started>{}, "Started");
  visit(std::type_identity<Finished>{}, "Finished");
  visit(std::type_identity<Tick>{}, "Tick");
  visit(std::type_identity<Notice>{}, "Notice");
  visit(std::type_identity<Failed>{}, "Failed");
  visit(std::type_identity<InputDevice>{}, "InputDevice");
  visit(std::type_identity<AudioWindow>{}, "AudioWindow");
  visit(std::type_identity<RecordingMeta>{}, "RecordingMeta");
}

// The events of a recording and their payloads.
inline constexpr const char* EVENT_TICK = "recording-tick";      // Tick
inline constexpr const char* EVENT_NOTICE = "recording-notice";  // Notice
inline constexpr const char* EVENT_FAILED = "recording-failed";  // Failed

template <class Visit>
void for_each_event(Visit&& visit) {
  visit(EVENT_TICK, "Tick");
  visit(EVENT_NOTICE, "Notice");
  visit(EVENT_FAILED, "Failed");
}

// A 32-bit float as the JSON number of its shortest decimal form (NaN and infinities: null).
Json f32_number(float value);

inline Json json_value(const std::string& value) { return Json(value); }
inline Json json_value(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
inline Json json_value(bool value) { return Json(value); }
inline Json json_value(double value) { return Json(value); }
inline Json json_value(float value) { return f32_number(value); }
inline Json json_value(std::uint32_t value) { return Json(value); }
inline Json json_value(std::uint64_t value) { return Json(value); }
inline Json json_value(NoticeKind value) { return Json(std::string(to_string(value))); }
inline Json json_value(NoticeCode value) { return Json(std::string(to_string(value))); }

// The record's JSON object, members in the order of `members`.
template <class Record>
Json to_json(const Record& value) requires requires { members(value, [](const char*, const auto&) {}); }
{
  Json json = Json::object();
  members(value, [&json](const char* name, const auto& member) { json[name] = json_value(member); });
  return json;
}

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

}  // namespace quorella::audio
