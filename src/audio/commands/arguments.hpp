// The arguments of a bridge call: the JSON object the page sends with an engine command or a
// shell operation, parsed and checked against the call's declared argument list before anything
// runs. One checker for both tables (commands.hpp and the shell's operations), so a refusal reads
// the same wherever it comes from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/model/error.hpp"
#include "audio/model/records.hpp"

namespace quorella::audio {

enum class ArgType {
  Bool,             // true or false
  String,           // a JSON string
  StringOrNull,     // a string, null, or left out (null means none)
  StringMapOrNull,  // an object whose members are all strings, null, or left out
};

struct ArgSpec {
  std::string_view name;
  ArgType type;
};

// The type as the page writes it ("boolean", "string | null", ...).
std::string_view ts_type(ArgType type);

// Whether a member present in the arguments is of `type`.
bool argument_fits(ArgType type, const Json& value);
// True for the types whose argument may be left out.
bool may_be_left_out(ArgType type);

// The call's arguments: `text` parsed as a JSON object (blank text is `{}`). Refused with
// invalid_argument when it is anything else.
Result<Json> parse_arguments(std::string_view call, std::string_view text);

// Checks `args` against `specs`: every argument present (unless it may be null) and of its type.
// Members that are not declared are ignored. The refusal is invalid_argument, naming the argument.
std::optional<Error> check_arguments(std::string_view call, const Json& args, std::span<const ArgSpec> specs);

// Readers of arguments that passed check_arguments, as the commands read them: a String, a Bool,
// a StringOrNull (left out or null: none).
std::string text_argument(const Json& args, const char* name);
bool bool_argument(const Json& args, const char* name);
std::optional<std::string> optional_text_argument(const Json& args, const char* name);

// The one refusal for a name that is neither a command nor a shell operation (unknown_command).
Error unknown_call(std::string_view name);

}  // namespace quorella::audio
