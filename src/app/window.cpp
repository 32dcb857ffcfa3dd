// The window program: the shell with the built-in page files and the engine behind its router.
// The PulseAudio layer is the run-time module (platform/pulse/loader.hpp), opened when the page
// first asks for sound (the microphones, a recording), after the window has painted: the window
// starts without libpulse and the libraries it brings.
#include <memory>

#include "app/run.hpp"
#include "audio/commands/engine_router.hpp"
#include "audio/pipeline/clock.hpp"
#include "platform/pulse/loader.hpp"
#include "shell/app.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_engine.hpp"

namespace quorella {
namespace {

// The shell owns the event sink and the save dialog and outlives the router: shared without ownership.
template <typename T>
std::shared_ptr<T> borrowed(T& object) {
  return std::shared_ptr<T>(&object, [](T*) {});
}

}  // namespace

int run_window(int argc, char** argv) {
  shell::AppParts parts;
  parts.assets = &shell::kPageAssets;
  parts.make_router = [](EventSink& events, SaveDialog& dialog,
                         const std::filesystem::path& data_dir) -> std::unique_ptr<CommandRouter> {
    auto router = std::make_unique<audio::EngineRouter>(
        data_dir, borrowed(events), borrowed(dialog), audio::pulse::load_source_factory(),
        audio::pulse::load_device_lister(), audio::system_clock(), audio::pulse::load_application_lister());
    // The sound settings start with the user's environment, not the options set here for the page.
    router->set_program_environment(shell::environment_without_page_engine_options);
    return router;
  };
  return shell::run_app(argc, argv, parts);
}

}  // namespace quorella
