// The seam between the window shell and the engine's commands.
//
// The shell hands every page call of `__ipc/<command>` to a CommandRouter and turns the
// CommandAnswer into the page's answer (docs/bridge.md). The router knows nothing of the
// window: it gets the command name and the JSON text of the arguments, and answers through a
// callback that may run on any thread (a worker of the pool, or the caller's thread for
// commands answered at once). The shell marshals the answer to its own main thread.
//
// Events go the other way through an EventSink (audio/model/event_sink.hpp), which engine
// threads may call at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/model/error.hpp"
#include "audio/model/event_sink.hpp"

namespace quorella {

struct CommandAnswer {
  enum class Kind {
    Json,     // `text` holds compact JSON (`null` for commands without a result)
    Bytes,    // `bytes` holds the raw answer (read_recording)
    Failed,   // the command ran and failed: `text` is its Spanish message, shown unchanged
    Refused,  // the bridge refused the call before running it: `text` says why (Spanish)
  };
  Kind kind = Kind::Json;
  std::string text;
  std::vector<std::uint8_t> bytes;
  audio::ErrorCode code = audio::ErrorCode::internal;  // Failed and Refused only

  static CommandAnswer json(std::string compact) { return {Kind::Json, std::move(compact), {}}; }
  static CommandAnswer raw(std::vector<std::uint8_t> data) { return {Kind::Bytes, {}, std::move(data)}; }
  static CommandAnswer failed(audio::Error error) {
    return {Kind::Failed, std::move(error.text), {}, error.code};
  }
  static CommandAnswer refused(audio::Error error) {
    return {Kind::Refused, std::move(error.text), {}, error.code};
  }
};

using AnswerCallback = std::function<void(CommandAnswer)>;

// The native save dialog used by save_recording. `ask` is called from a worker thread and blocks
// that worker while the dialog is open; it answers the chosen path, or nullopt when the user
// closed the dialog without choosing.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual std::optional<std::filesystem::path> ask(std::string_view proposed_name,
                                                   std::string_view filter_name,
                                                   std::string_view filter_extension) = 0;
};

class CommandRouter {
 public:
  virtual ~CommandRouter() = default;
  // Starts the command and returns at once. `done` is called exactly once, from any thread.
  // Unknown commands and bad arguments are answered with Kind::Refused.
  virtual void dispatch(std::string_view command, std::string_view args_json, AnswerCallback done) = 0;
};

}  // namespace quorella
