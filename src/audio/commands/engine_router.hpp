// The engine's command router: the commands of the command table (commands.hpp), by exact
// name, with their JSON arguments checked against the table before anything runs.
//
// `dispatch` returns at once. Commands that run at once answer on the caller's thread; the others
// run as tasks on the router's worker pool and answer from that worker. Unknown commands
// (unknown_command) and missing or mistyped arguments (invalid_argument) are refused
// (Kind::Refused) with a Spanish text. Events of the recording go out through the EventSink from
// the engine's threads.
//
// The router owns the managed recording state (AudioState) for the whole run. Destroying it
// waits for running commands and ends a running recording as if the application quit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/apps.hpp"
#include "audio/capture/source.hpp"
#include "audio/commands/commands.hpp"
#include "audio/commands/router.hpp"
#include "audio/pipeline/clock.hpp"
#include "audio/session/pool.hpp"
#include "audio/session/recorder.hpp"

namespace quorella::audio {

class EngineRouter final : public CommandRouter {
 public:
  static constexpr std::size_t WORKERS = 4;

  // `app_data`: the per-user application data directory (recordings go to its "recordings").
  // `apps` (may be null: audio_windows answers an empty list) lists the applications playing.
  EngineRouter(std::filesystem::path app_data, std::shared_ptr<EventSink> events, std::shared_ptr<SaveDialog> dialog,
               std::shared_ptr<SourceFactory> sources, std::shared_ptr<DeviceLister> devices,
               std::shared_ptr<Clock> clock, std::shared_ptr<ApplicationLister> apps = nullptr);
  ~EngineRouter() override;

  void dispatch(std::string_view command, std::string_view args_json, AnswerCallback done) override;

  AudioState& state() { return *state_; }

  // What the programs the commands start get as their environment (by default this process's).
  // Set before the first dispatch.
  void set_program_environment(std::function<std::vector<std::string>()> environment) {
    context_.program_environment = std::move(environment);
  }

 private:
  std::shared_ptr<EventSink> events_;
  CommandContext context_;
  std::unique_ptr<AudioState> state_;
  std::unique_ptr<WorkerPool> pool_;  // last: destroyed first, while everything it uses lives
};

}  // namespace quorella::audio
