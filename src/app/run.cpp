#include "app/run.hpp"

#include <memory>

#include "audio/commands/engine_router.hpp"
#include "audio/pipeline/clock.hpp"
#include "cli/cli.hpp"
#include "platform/pulse/pulse.hpp"
#include "shell/app.hpp"
#include "shell/page_assets.hpp"

namespace quorella {
namespace {

// The shell owns the event sink and the save dialog and outlives the router: shared without ownership.
template <typename T>
std::shared_ptr<T> borrowed(T& object) {
  return std::shared_ptr<T>(&object, [](T*) {});
}

}  // namespace

int run(int argc, char** argv) {
  // The headless command line never touches GTK or a display.
  if (cli::is_subcommand(argc, argv)) return cli::main(argc, argv);

  shell::AppParts parts;
  parts.assets = &shell::kPageAssets;
  parts.make_router = [](EventSink& events, SaveDialog& dialog,
                         const std::filesystem::path& data_dir) -> std::unique_ptr<CommandRouter> {
    return std::make_unique<audio::EngineRouter>(data_dir, borrowed(events), borrowed(dialog),
                                                 audio::pulse::make_source_factory(), audio::pulse::make_device_lister(),
                                                 audio::system_clock());
  };
  return shell::run_app(argc, argv, parts);
}

}  // namespace quorella
