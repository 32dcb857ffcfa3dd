#include "lib.hpp"

#include <cstdio>

#include "cli/cli.hpp"
#include "shell/app.hpp"
#include "shell/page_assets.hpp"

namespace quorella {

int run(int argc, char** argv) {
  // The headless command line never touches GTK or a display.
  if (cli::is_subcommand(argc, argv)) return cli::main(argc, argv);

  shell::AppParts parts;
  parts.assets = &shell::kPageAssets;
  parts.make_router = [](EventSink&, SaveDialog&) -> std::unique_ptr<CommandRouter> { return nullptr; };
  return shell::run_app(argc, argv, parts);
}

}  // namespace quorella
