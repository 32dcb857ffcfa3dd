// The engine's command router: the twelve commands of the page, by exact name, with their JSON
// arguments checked before anything runs.
//
// `dispatch` returns at once. `system_audio_backend` is answered on the caller's thread; every
// other command runs as a task on the router's worker pool and answers from that worker. Unknown
// commands and missing or mistyped arguments are refused (Kind::Refused) with a Spanish text.
// Events of the recording go out through the EventSink from the engine's threads.
//
// The router owns the managed recording state (AudioState) for the whole run. Destroying it
// waits for running commands and ends a running recording as if the application quit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "audio/capture/source.hpp"
#include "audio/commands/router.hpp"
#include "audio/pipeline/clock.hpp"
#include "audio/session/pool.hpp"
#include "audio/session/recorder.hpp"

namespace quorella::audio {

class EngineRouter final : public CommandRouter {
 public:
  static constexpr std::size_t WORKERS = 4;

  // `app_data`: the per-user application data directory (recordings go to its "recordings").
  EngineRouter(std::filesystem::path app_data, std::shared_ptr<EventSink> events, std::shared_ptr<SaveDialog> dialog,
               std::shared_ptr<SourceFactory> sources, std::shared_ptr<DeviceLister> devices,
               std::shared_ptr<Clock> clock);
  ~EngineRouter() override;

  void dispatch(std::string_view command, std::string_view args_json, AnswerCallback done) override;

  AudioState& state() { return *state_; }

 private:
  std::filesystem::path app_data_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<SaveDialog> dialog_;
  std::shared_ptr<DeviceLister> devices_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<AudioState> state_;
  std::unique_ptr<WorkerPool> pool_;  // last: destroyed first, while everything it uses lives
};

}  // namespace quorella::audio
