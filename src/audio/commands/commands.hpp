// The command table: one declaration per engine command the page may call — its name, its
// arguments, the type of its result as the page sees it, where it runs and its handler.
//
// EngineRouter dispatches and checks arguments from this table only; the page's TypeScript types
// are generated from it (quorella_gen_bridge_types); the window shell does not look at engine
// arguments at all. Adding or changing a command is one edit here (and its handler).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/apps.hpp"
#include "audio/capture/source.hpp"
#include "audio/commands/arguments.hpp"
#include "audio/commands/router.hpp"
#include "audio/pipeline/clock.hpp"
#include "audio/session/recorder.hpp"

namespace quorella::audio {

enum class Runs {
  AtOnce,  // answered on the caller's thread before dispatch returns
  OnPool,  // a task on the router's worker pool; answered from that worker
};

// What a handler may use. Owned by the router; lives as long as it.
struct CommandContext {
  std::filesystem::path app_data;
  AudioState* state = nullptr;
  std::shared_ptr<DeviceLister> devices;  // may be null: no microphones
  std::shared_ptr<ApplicationLister> apps;  // may be null: no application is offered
  std::shared_ptr<SaveDialog> dialog;     // may be null: save_recording fails
  std::shared_ptr<Clock> clock;
  // The environment of the programs a command starts ("NAME=value" each); empty: this process's.
  std::function<std::vector<std::string>()> program_environment;
};

struct Command {
  std::string_view name;
  std::span<const ArgSpec> args;
  std::string_view result;  // the result's type for the page ("boolean", "Started", "ArrayBuffer", ...)
  Runs runs;
  // Runs the command with arguments already checked against `args`.
  CommandAnswer (*run)(CommandContext& context, const Json& args);
};

// Every command, in the order of the page's documentation.
std::span<const Command> commands();

// The command of that exact name, or null.
const Command* find_command(std::string_view name);

}  // namespace quorella::audio
