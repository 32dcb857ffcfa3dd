/*
 * Turns notice enums, floats and JSON values into the forms sent across the bridge. The json_value
 * overloads use to_string and f32_number for single members, and compact writes the finished value
 * as text.
 */
#include "audio/model/records.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorella::audio {

std::string_view to_string(NoticeKind kind) {
  return kind == NoticeKind::Warning ? "warning" : "info";
}

std::string_view to_string(NoticeCode code) {
  switch (code) {
    case NoticeCode::microphone_substituted: return "microphone_substituted";
    case NoticeCode::microphone_back: return "microphone_back";
    case NoticeCode::microphone_switched: return "microphone_switched";
    case NoticeCode::microphone_lost: return "microphone_lost";
    case NoticeCode::microphone_none: return "microphone_none";
    case NoticeCode::microphone_switch_failed: return "microphone_switch_failed";
    case NoticeCode::system_lost: return "system_lost";
    case NoticeCode::system_back: return "system_back";
    case NoticeCode::output_switched: return "output_switched";
    case NoticeCode::system_silent: return "system_silent";
    case NoticeCode::application_gone: return "application_gone";
    case NoticeCode::application_back: return "application_back";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn about an
  // enumerator missing above.
  return "system_lost";
}

Json f32_number(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The shortest decimal that reads back as this float, read as a double, so that the JSON
  // writer (which prints doubles) shows 0.6 rather than 0.6000000238418579.
  char text[64];
  // to_chars writes no terminator, so one byte of text is held back for the one strtod needs.
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  if (ec != std::errc()) return Json(static_cast<double>(value));
  *end = '\0';
  return Json(std::strtod(text, nullptr));
}

std::string compact(const Json& value) {
  // The -1 gives no line breaks or indentation; the false keeps accented letters as UTF-8 instead
  // of escaping them.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorella::audio
