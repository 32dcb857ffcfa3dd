/*
 * Binds each command name to a small handler that unpacks the checked JSON arguments, calls the
 * recording state, a lister or a free function, and wraps the outcome as a CommandAnswer. The
 * answer overloads do that wrapping for most Results; commands whose result is raw bytes or a
 * plain literal build theirs directly. The table near the end ties name, argument specs, result
 * type, thread and handler together, and the lookups below it hand out views and pointers into it.
 */
#include "audio/commands/commands.hpp"

#include <array>

#include "audio/commands/handlers.hpp"

namespace quorella::audio {

namespace {

template <typename T>
CommandAnswer answer(const Result<T>& result) {
  if (!result) return CommandAnswer::failed(result.error());
  return CommandAnswer::json(to_compact_json(*result));
}

// Needed beside the template, whose body dereferences a value that a Result<void> does not have.
// Overload resolution prefers this non-template version, and success is sent as JSON null.
CommandAnswer answer(const Result<void>& result) {
  if (!result) return CommandAnswer::failed(result.error());
  return CommandAnswer::json("null");
}

// Static arrays, because a Command keeps only a span over its specs. The names must match the
// strings the handlers read: a reader asking for an undeclared name would find it unchecked.
constexpr ArgSpec kId[] = {{"id", ArgType::String}};
constexpr ArgSpec kStart[] = {
    {"includeSystemAudio", ArgType::Bool},
    {"microphone", ArgType::StringOrNull},
    {"applicationWindow", ArgType::StringOrNull},
    {"trimSilence", ArgType::Bool},
};

CommandAnswer run_system_audio_backend(CommandContext&, const Json&) {
  // Goes through Json so that the bare identifier is sent as a quoted JSON string.
  return CommandAnswer::json(compact(Json(std::string(system_audio_backend()))));
}

CommandAnswer run_is_recording(CommandContext& c, const Json&) {
  return CommandAnswer::json(c.state->is_recording() ? "true" : "false");
}

CommandAnswer run_input_devices(CommandContext& c, const Json&) {
  if (!c.devices) return CommandAnswer::json("[]");
  return answer(c.devices->input_devices());
}

CommandAnswer run_audio_windows(CommandContext& c, const Json&) {
  return CommandAnswer::json(to_compact_json(audio_windows(c.apps.get())));
}

CommandAnswer run_start_recording(CommandContext& c, const Json& args) {
  StartOptions options;
  options.includeSystemAudio = bool_argument(args, "includeSystemAudio");
  // Null and left out both arrive here as nullopt, so the page need not send these two members.
  options.microphone = optional_text_argument(args, "microphone");
  options.applicationWindow = optional_text_argument(args, "applicationWindow");
  options.trimSilence = bool_argument(args, "trimSilence");
  return answer(c.state->start(options));
}

CommandAnswer run_stop_recording(CommandContext& c, const Json&) { return answer(c.state->stop()); }

CommandAnswer run_cancel_recording(CommandContext& c, const Json&) { return answer(c.state->cancel_recording()); }

CommandAnswer run_pending_recordings(CommandContext& c, const Json&) {
  // The wall time is passed on because listing also prunes, and pruning needs the present time.
  return answer(pending_recordings(c.app_data, c.clock->wall_ms()));
}

CommandAnswer run_read_recording(CommandContext& c, const Json& args) {
  auto bytes = read_recording(c.app_data, text_argument(args, "id"));
  if (!bytes) return CommandAnswer::failed(bytes.error());
  // The bytes go out raw instead of as JSON, matching the ArrayBuffer declared in the table.
  return CommandAnswer::raw(std::move(*bytes));
}

CommandAnswer run_save_recording(CommandContext& c, const Json& args) {
  if (!c.dialog) {
    return CommandAnswer::failed({ErrorCode::unavailable, TEXT_SAVE_FAILED + std::string("no hay diálogo para guardar")});
  }
  auto saved = save_recording(c.app_data, text_argument(args, "id"), *c.dialog);
  if (!saved) return CommandAnswer::failed(saved.error());
  // False means that the dialog closed without a choice; a failed copy takes the error path above.
  return CommandAnswer::json(*saved ? "true" : "false");
}

CommandAnswer run_discard_recording(CommandContext& c, const Json& args) {
  return answer(discard_recording(c.app_data, text_argument(args, "id")));
}

CommandAnswer run_open_privacy_settings(CommandContext& context, const Json&) {
  // Without a function, nullopt is passed and the program inherits this process's environment.
  // With one, it is called for each command, so it can return a different environment each time.
  if (!context.program_environment) return answer(open_privacy_settings());
  return answer(open_privacy_settings(context.program_environment()));
}

// The result text is not checked against the handler by the compiler, so both must be changed
// together. AtOnce suits only work that cannot hold up the calling thread; anything that waits,
// such as a dialog, belongs on the pool.
constexpr std::array kCommands = {
    Command{"system_audio_backend", {}, "SystemAudioBackendId", Runs::AtOnce, run_system_audio_backend},
    Command{"is_recording", {}, "boolean", Runs::OnPool, run_is_recording},
    Command{"input_devices", {}, "InputDevice[]", Runs::OnPool, run_input_devices},
    Command{"audio_windows", {}, "AudioWindow[]", Runs::OnPool, run_audio_windows},
    Command{"start_recording", kStart, "Started", Runs::OnPool, run_start_recording},
    Command{"stop_recording", {}, "Finished", Runs::OnPool, run_stop_recording},
    Command{"cancel_recording", {}, "null", Runs::OnPool, run_cancel_recording},
    Command{"pending_recordings", {}, "RecordingMeta[]", Runs::OnPool, run_pending_recordings},
    Command{"read_recording", kId, "ArrayBuffer", Runs::OnPool, run_read_recording},
    Command{"save_recording", kId, "boolean", Runs::OnPool, run_save_recording},  // waits while the dialog is open
    Command{"discard_recording", kId, "null", Runs::OnPool, run_discard_recording},
    Command{"open_privacy_settings", {}, "null", Runs::OnPool, run_open_privacy_settings},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

// Compares names exactly, case included. The pointer refers to the static table, so a task may
// keep it after dispatch has returned.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace quorella::audio
