#include "lib.hpp"

#include <memory>

#include "audio/clock.hpp"
#include "audio/command_router.hpp"
#include "cli/cli.hpp"
#include "shell/app.hpp"
#include "shell/page_assets.hpp"

#if __has_include("audio/sources.hpp")
#include "audio/pulse/pulse.hpp"
#define QUORELLA_HAVE_PULSE_SOURCES 1
#endif

namespace quorella {
namespace {

#ifndef QUORELLA_HAVE_PULSE_SOURCES
// Until the PulseAudio capture layer is part of the build: recordings cannot start, every other
// command works.
class NoCapture final : public audio::SourceFactory, public audio::DeviceLister {
 public:
  std::expected<audio::StartedSource, std::string> start_microphone(audio::SourceContext,
                                                                    std::optional<std::string>) override {
    return std::unexpected(std::string("No se pudo arrancar la grabación: esta compilación no captura audio."));
  }
  std::expected<audio::StartedSource, std::string> start_system(audio::SourceContext) override {
    return std::unexpected(std::string("esta compilación no captura audio."));
  }
  std::expected<std::vector<audio::InputDevice>, std::string> input_devices() override {
    return std::unexpected(std::string("No pudimos leer los micrófonos del equipo: esta compilación no captura audio."));
  }
};
#endif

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
#ifdef QUORELLA_HAVE_PULSE_SOURCES
    auto sources = audio::pulse::make_source_factory();
    auto devices = audio::pulse::make_device_lister();
#else
    auto none = std::make_shared<NoCapture>();
    std::shared_ptr<audio::SourceFactory> sources = none;
    std::shared_ptr<audio::DeviceLister> devices = none;
#endif
    return std::make_unique<audio::EngineRouter>(data_dir, borrowed(events), borrowed(dialog), std::move(sources),
                                                 std::move(devices), audio::system_clock());
  };
  return shell::run_app(argc, argv, parts);
}

}  // namespace quorella
