/*
 * Turns the JSON text of a call into checked values. parse_arguments yields an object,
 * check_arguments compares it with the declared specs, and only then may the readers at the end be
 * used, since they rely on presence and type having been settled. The Spanish refusals name the
 * call and, where one is at fault, the argument.
 */
#include "audio/commands/arguments.hpp"

namespace quorella::audio {

bool argument_fits(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::Bool: return value.is_boolean();
    case ArgType::String: return value.is_string();
    case ArgType::StringOrNull: return value.is_string() || value.is_null();
    case ArgType::StringMapOrNull:
      if (value.is_null()) return true;
      if (!value.is_object()) return false;
      // Iterating a JSON object visits its values, not its keys. {"A":"1"} fits, {"A":1} does not,
      // and an empty object does.
      for (const auto& member : value) {
        if (!member.is_string()) return false;
      }
      return true;
  }
  return false;
}

bool may_be_left_out(ArgType type) { return type == ArgType::StringOrNull || type == ArgType::StringMapOrNull; }

namespace {

const char* wanted(ArgType type) {
  switch (type) {
    case ArgType::Bool: return "verdadero o falso";
    case ArgType::String: return "un texto";
    case ArgType::StringOrNull: return "un texto o null";
    case ArgType::StringMapOrNull: return "un objeto de textos o null";
  }
  return "";
}

}  // namespace

std::string_view ts_type(ArgType type) {
  switch (type) {
    case ArgType::Bool: return "boolean";
    case ArgType::String: return "string";
    case ArgType::StringOrNull: return "string | null";
    case ArgType::StringMapOrNull: return "Record<string, string> | null";
  }
  return "unknown";
}

Result<Json> parse_arguments(std::string_view call, std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // below.
  Json args = Json::parse(text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return failure(ErrorCode::invalid_argument, "Los argumentos de " + std::string(call) + " no son un objeto JSON.");
  }
  return args;
}

// Stops at the first spec that fails, so with several bad arguments the one declared earliest is
// named.
std::optional<Error> check_arguments(std::string_view call, const Json& args, std::span<const ArgSpec> specs) {
  for (const auto& spec : specs) {
    auto it = args.find(spec.name);
    if (it == args.end()) {
      if (may_be_left_out(spec.type)) continue;
      return Error{ErrorCode::invalid_argument,
                   "Falta el argumento «" + std::string(spec.name) + "» de " + std::string(call) + "."};
    }
    if (!argument_fits(spec.type, *it)) {
      return Error{ErrorCode::invalid_argument, "El argumento «" + std::string(spec.name) + "» de " +
                                                    std::string(call) + " debe ser " + wanted(spec.type) + "."};
    }
  }
  return std::nullopt;
}

// at() and get() throw on a missing or mistyped member, so `name` must be declared as a String in
// the specs that were checked. bool_argument has the same rule for a Bool.
std::string text_argument(const Json& args, const char* name) { return args.at(name).get<std::string>(); }

bool bool_argument(const Json& args, const char* name) { return args.at(name).get<bool>(); }

std::optional<std::string> optional_text_argument(const Json& args, const char* name) {
  auto it = args.find(name);
  // Left out and null both end as nullopt, while an empty string stays a value.
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

Error unknown_call(std::string_view name) {
  return {ErrorCode::unknown_command, "No existe el comando «" + std::string(name) + "»."};
}

}  // namespace quorella::audio
