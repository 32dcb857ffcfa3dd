/*
 * Carries a call from name and JSON text to its answer. dispatch looks the command up, parses and
 * checks its arguments, and refuses through the callback if any of that fails; otherwise it runs
 * the handler directly or as a pool task. Handlers share one CommandContext, which the constructor
 * fills before the pool exists.
 */
#include "audio/commands/engine_router.hpp"

#include <memory>
#include <string>
#include <system_error>

#include "audio/commands/commands.hpp"

namespace quorella::audio {

EngineRouter::EngineRouter(std::filesystem::path app_data, std::shared_ptr<EventSink> events,
                           std::shared_ptr<SaveDialog> dialog, std::shared_ptr<SourceFactory> sources,
                           std::shared_ptr<DeviceLister> devices, std::shared_ptr<Clock> clock,
                           std::shared_ptr<ApplicationLister> apps)
    : events_(std::move(events)) {
  context_.apps = std::move(apps);
  context_.app_data = std::move(app_data);
  context_.dialog = std::move(dialog);
  context_.devices = std::move(devices);
  // A null clock means the system's. It is settled before AudioState is built, so that the
  // recorder and the handlers read the same one.
  context_.clock = clock ? std::move(clock) : system_clock();
  state_ = std::make_unique<AudioState>(context_.app_data, events_, std::move(sources), context_.clock);
  context_.state = state_.get();
  pool_ = std::make_unique<WorkerPool>(WORKERS);
}

EngineRouter::~EngineRouter() {
  pool_.reset();   // running and queued commands end first
  state_.reset();  // then a recording still running is ended
}

void EngineRouter::dispatch(std::string_view name, std::string_view args_json, AnswerCallback done) {
  const Command* command = find_command(name);
  if (!command) return done(CommandAnswer::refused(unknown_call(name)));
  auto args = parse_arguments(command->name, args_json);
  if (!args) return done(CommandAnswer::refused(std::move(args.error())));
  if (auto refusal = check_arguments(command->name, *args, command->args)) {
    return done(CommandAnswer::refused(std::move(*refusal)));
  }

  if (command->runs == Runs::AtOnce) return done(command->run(context_, *args));
  // Kept apart from the task, so that a pool that cannot start a worker can still be answered.
  auto answer = std::make_shared<AnswerCallback>(std::move(done));
  // `why` brings its own punctuation: ": x" for stop_recording gives "No pudimos completar
  // stop_recording: x".
  const auto failed = [command](const std::string& why) {
    return CommandAnswer::failed({ErrorCode::internal, "No pudimos completar " + std::string(command->name) + why});
  };
  try {
    // The task owns the parsed arguments, since the caller's text may be gone once dispatch
    // returns. `this` stays valid because the destructor ends the pool before anything else.
    pool_->submit([this, command, failed, args = std::move(*args), answer] {
      CommandAnswer result;
      // Whatever the handler throws becomes a failed answer, so the page still gets a reply and
      // the exception does not reach the worker.
      try {
        result = command->run(context_, args);
      } catch (const std::exception& e) {
        result = failed(std::string(": ") + e.what());
      } catch (...) {
        result = failed(".");
      }
      (*answer)(std::move(result));
    });
  } catch (const std::system_error& e) {
    (*answer)(failed(std::string(": ") + e.what()));
  }
}

}  // namespace quorella::audio
