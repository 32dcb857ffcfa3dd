// The engine's refusals: a stable code beside the Spanish text the user reads.
//
// Code branches on `code`, never on `text`; the text is shown unchanged. On the wire (the page's
// answers, the command line's JSON) the code is written as its snake_case name (`to_string`),
// which never changes once released.
#pragma once

#include <array>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quorella::audio {

enum class ErrorCode {
  invalid_argument,  // the caller's input is not acceptable (a malformed id, a bad place to save)
  not_found,         // the recording asked for is not on this computer
  busy,              // a recording is already running
  not_recording,     // stop or cancel with no recording running
  broken_state,      // an earlier recording left the state broken; the app must restart
  empty_recording,   // the recording ended without any audio
  unavailable,       // a device or program the command needs is missing or cannot be opened
  io,                // reading or writing files failed
  internal,          // the engine failed in a way the caller cannot fix
  unknown_command,   // the bridge: no command or shell operation of that name
  forbidden,         // the bridge: the caller's page may not use the bridge
};

// Every code, in declaration order (for tables and generated types).
inline constexpr std::array ERROR_CODES = {
    ErrorCode::invalid_argument, ErrorCode::not_found,       ErrorCode::busy,
    ErrorCode::not_recording,    ErrorCode::broken_state,    ErrorCode::empty_recording,
    ErrorCode::unavailable,      ErrorCode::io,              ErrorCode::internal,
    ErrorCode::unknown_command,  ErrorCode::forbidden,
};

constexpr std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_argument: return "invalid_argument";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::busy: return "busy";
    case ErrorCode::not_recording: return "not_recording";
    case ErrorCode::broken_state: return "broken_state";
    case ErrorCode::empty_recording: return "empty_recording";
    case ErrorCode::unavailable: return "unavailable";
    case ErrorCode::io: return "io";
    case ErrorCode::internal: return "internal";
    case ErrorCode::unknown_command: return "unknown_command";
    case ErrorCode::forbidden: return "forbidden";
  }
  return "internal";
}

struct Error {
  ErrorCode code = ErrorCode::internal;
  std::string text;  // Spanish, shown to the user as it is

  bool operator==(const Error&) const = default;
};

// "code: text", for logs and test failure messages.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << to_string(error.code) << ": " << error.text;
}

template <class T>
using Result = std::expected<T, Error>;

// The failed side of a Result: `return failure(ErrorCode::busy, TEXT_BUSY);`
inline std::unexpected<Error> failure(ErrorCode code, std::string text) {
  return std::unexpected(Error{code, std::move(text)});
}

}  // namespace quorella::audio
