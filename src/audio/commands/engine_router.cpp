#include "audio/commands/engine_router.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/commands/handlers.hpp"
#include "audio/model/records.hpp"

namespace quorella::audio {

namespace {

// The checked arguments of a call.
struct Args {
  Json object;
  std::string text(const char* name) const { return object.at(name).get<std::string>(); }
  std::optional<std::string> optional_text(const char* name) const {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  }
  bool flag(const char* name) const { return object.at(name).get<bool>(); }
};

enum class ArgType { Bool, String, StringOrNull };

struct ArgSpec {
  const char* name;
  ArgType type;
};

// Checks the call's arguments against `specs`; the refusal text when they do not fit.
std::optional<std::string> check_args(std::string_view command, const Json& object, const std::vector<ArgSpec>& specs) {
  for (const auto& spec : specs) {
    auto it = object.find(spec.name);
    const bool missing = it == object.end();
    if (missing && spec.type != ArgType::StringOrNull) {
      return "Falta el argumento «" + std::string(spec.name) + "» de " + std::string(command) + ".";
    }
    if (missing) continue;
    bool fits = false;
    const char* wanted = "";
    switch (spec.type) {
      case ArgType::Bool:
        fits = it->is_boolean();
        wanted = "verdadero o falso";
        break;
      case ArgType::String:
        fits = it->is_string();
        wanted = "un texto";
        break;
      case ArgType::StringOrNull:
        fits = it->is_string() || it->is_null();
        wanted = "un texto o null";
        break;
    }
    if (!fits) {
      return "El argumento «" + std::string(spec.name) + "» de " + std::string(command) + " debe ser " + wanted + ".";
    }
  }
  return std::nullopt;
}

template <typename T>
CommandAnswer answer(const Result<T>& result) {
  if (!result) return CommandAnswer::failed(result.error());
  return CommandAnswer::json(to_compact_json(*result));
}

CommandAnswer answer(const Result<void>& result) {
  if (!result) return CommandAnswer::failed(result.error());
  return CommandAnswer::json("null");
}

}  // namespace

EngineRouter::EngineRouter(std::filesystem::path app_data, std::shared_ptr<EventSink> events,
                           std::shared_ptr<SaveDialog> dialog, std::shared_ptr<SourceFactory> sources,
                           std::shared_ptr<DeviceLister> devices, std::shared_ptr<Clock> clock)
    : app_data_(std::move(app_data)),
      events_(std::move(events)),
      dialog_(std::move(dialog)),
      devices_(std::move(devices)),
      clock_(clock ? std::move(clock) : system_clock()),
      state_(std::make_unique<AudioState>(app_data_, events_, std::move(sources), clock_)),
      pool_(std::make_unique<WorkerPool>(WORKERS)) {}

EngineRouter::~EngineRouter() {
  pool_.reset();   // running and queued commands end first
  state_.reset();  // then a recording still running is ended
}

void EngineRouter::dispatch(std::string_view command, std::string_view args_json, AnswerCallback done) {
  if (command == "system_audio_backend") {
    done(CommandAnswer::json(compact(Json(std::string(system_audio_backend())))));
    return;
  }

  static const std::unordered_map<std::string_view, std::vector<ArgSpec>> specs = {
      {"is_recording", {}},
      {"input_devices", {}},
      {"audio_windows", {}},
      {"start_recording",
       {{"includeSystemAudio", ArgType::Bool},
        {"microphone", ArgType::StringOrNull},
        {"applicationWindow", ArgType::StringOrNull},
        {"trimSilence", ArgType::Bool}}},
      {"stop_recording", {}},
      {"cancel_recording", {}},
      {"pending_recordings", {}},
      {"read_recording", {{"id", ArgType::String}}},
      {"save_recording", {{"id", ArgType::String}}},
      {"discard_recording", {{"id", ArgType::String}}},
      {"open_privacy_settings", {}},
  };
  auto spec = specs.find(command);
  if (spec == specs.end()) {
    done(CommandAnswer::refused({ErrorCode::unknown_command, "No existe el comando «" + std::string(command) + "»."}));
    return;
  }

  Args args;
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    args.object = Json::object();
  } else {
    args.object = Json::parse(args_json, nullptr, false);
  }
  if (args.object.is_discarded() || !args.object.is_object()) {
    done(CommandAnswer::refused({ErrorCode::invalid_argument, "Los argumentos de " + std::string(command) + " no son un objeto JSON."}));
    return;
  }
  if (auto refusal = check_args(command, args.object, spec->second)) {
    done(CommandAnswer::refused({ErrorCode::invalid_argument, std::move(*refusal)}));
    return;
  }

  std::function<CommandAnswer()> task;
  const std::string name(command);
  if (name == "is_recording") {
    task = [this] { return CommandAnswer::json(state_->is_recording() ? "true" : "false"); };
  } else if (name == "input_devices") {
    task = [this] {
      if (!devices_) return CommandAnswer::json("[]");
      return answer(devices_->input_devices());
    };
  } else if (name == "audio_windows") {
    task = [] { return CommandAnswer::json(to_compact_json(audio_windows())); };
  } else if (name == "start_recording") {
    StartOptions options;
    options.includeSystemAudio = args.flag("includeSystemAudio");
    options.microphone = args.optional_text("microphone");
    options.applicationWindow = args.optional_text("applicationWindow");
    options.trimSilence = args.flag("trimSilence");
    task = [this, options] { return answer(state_->start(options)); };
  } else if (name == "stop_recording") {
    task = [this] { return answer(state_->stop()); };
  } else if (name == "cancel_recording") {
    task = [this] { return answer(state_->cancel_recording()); };
  } else if (name == "pending_recordings") {
    task = [this] { return answer(pending_recordings(app_data_, clock_->wall_ms())); };
  } else if (name == "read_recording") {
    task = [this, id = args.text("id")] {
      auto bytes = read_recording(app_data_, id);
      if (!bytes) return CommandAnswer::failed(bytes.error());
      return CommandAnswer::raw(std::move(*bytes));
    };
  } else if (name == "save_recording") {
    task = [this, id = args.text("id")] {
      if (!dialog_) return CommandAnswer::failed({ErrorCode::unavailable, TEXT_SAVE_FAILED + std::string("no hay diálogo para guardar")});
      auto saved = save_recording(app_data_, id, *dialog_);
      if (!saved) return CommandAnswer::failed(saved.error());
      return CommandAnswer::json(*saved ? "true" : "false");
    };
  } else if (name == "discard_recording") {
    task = [this, id = args.text("id")] { return answer(discard_recording(app_data_, id)); };
  } else if (name == "open_privacy_settings") {
    task = [] { return answer(open_privacy_settings()); };
  }

  pool_->submit([task = std::move(task), done = std::move(done), name] {
    CommandAnswer result;
    try {
      result = task();
    } catch (const std::exception& e) {
      result = CommandAnswer::failed({ErrorCode::internal, "No pudimos completar " + name + ": " + e.what()});
    } catch (...) {
      result = CommandAnswer::failed({ErrorCode::internal, "No pudimos completar " + name + "."});
    }
    done(std::move(result));
  });
}

}  // namespace quorella::audio
