#include "audio/model/records.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorella::audio {

namespace {

Json optional_string(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view to_string(NoticeKind kind) {
  return kind == NoticeKind::Warning ? "warning" : "info";
}

Json f32_number(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The shortest decimal that reads back as this float, read as a double, so that the JSON
  // writer (which prints doubles) shows 0.6 rather than 0.6000000238418579.
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  if (ec != std::errc()) return Json(static_cast<double>(value));
  *end = '\0';
  return Json(std::strtod(text, nullptr));
}

Json to_json(const Started& value) {
  Json json = Json::object();
  json["id"] = value.id;
  json["systemAudio"] = value.systemAudio;
  json["microphone"] = value.microphone;
  json["warning"] = optional_string(value.warning);
  return json;
}

Json to_json(const Finished& value) {
  Json json = Json::object();
  json["id"] = value.id;
  json["seconds"] = value.seconds;
  json["bytes"] = value.bytes;
  json["trimmedSeconds"] = value.trimmedSeconds;
  return json;
}

Json to_json(const Tick& value) {
  Json json = Json::object();
  json["seconds"] = value.seconds;
  json["elapsedSeconds"] = value.elapsedSeconds;
  json["microphoneLevel"] = f32_number(value.microphoneLevel);
  json["systemLevel"] = f32_number(value.systemLevel);
  return json;
}

Json to_json(const Notice& value) {
  Json json = Json::object();
  json["source"] = value.source;
  json["device"] = optional_string(value.device);
  json["message"] = value.message;
  json["kind"] = std::string(to_string(value.kind));
  json["settings"] = value.settings;
  return json;
}

Json to_json(const Failed& value) {
  Json json = Json::object();
  json["message"] = value.message;
  return json;
}

Json to_json(const InputDevice& value) {
  Json json = Json::object();
  json["id"] = value.id;
  json["name"] = value.name;
  json["isDefault"] = value.isDefault;
  return json;
}

Json to_json(const AudioWindow& value) {
  Json json = Json::object();
  json["id"] = value.id;
  json["pid"] = value.pid;
  json["title"] = value.title;
  return json;
}

Json to_json(const RecordingMeta& value) {
  Json json = Json::object();
  json["id"] = value.id;
  json["startedAtMs"] = value.startedAtMs;
  json["seconds"] = value.seconds;
  json["finished"] = value.finished;
  json["systemAudio"] = value.systemAudio;
  return json;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorella::audio
