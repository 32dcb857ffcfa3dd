// The application window (GtkApplication + WebKitGTK).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/services.hpp"
#include "audio/commands/router.hpp"

namespace quorella::shell {

struct AssetTable;

// What the shell is given to run: the page files and the engine's command router.
struct AppParts {
  // The built-in page files (index.html first of all).
  const AssetTable* assets = nullptr;
  // Builds the command router once the shell's event sink and save dialog exist. Both outlive
  // the router. `data_dir` is the per-user application data folder
  // ($XDG_DATA_HOME/com.quorella.desktop). Called on the main thread, in the primary instance only.
  std::function<std::unique_ptr<CommandRouter>(EventSink&, SaveDialog&, const std::filesystem::path& data_dir)>
      make_router;
  // Folder of the web process's extension (the native lane for large answers); empty: next to
  // the executable, else where the install puts it. Without it the page uses the app scheme alone.
  std::string web_extensions_dir;
  // Development mode: the page comes from the Vite dev server (http://localhost:1420) under the
  // development policy, and the bridge also accepts that origin. Fixed by the build for the
  // application; the test shell chooses it with a flag.
  bool development = config::kDevServer;
};

// Builds the application and runs its event loop until it quits; returns the exit status. A
// failure to build or run the application prints "error while running quorella desktop
// application: <cause>" on stderr and returns 1.
//
// Flags of the shell itself (removed before GTK sees the arguments):
//   --automation   let WebKitWebDriver drive the window (tests only)
// Other arguments are deep links ("quorella-desktop://...") forwarded to the running instance.
int run_app(int argc, char** argv, const AppParts& parts);

}  // namespace quorella::shell
