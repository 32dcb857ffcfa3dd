#include "lib.hpp"

#include <cstdio>

#include "cli/cli.hpp"
#include "shell/app.hpp"

namespace quorella {

int run(int argc, char** argv) {
  if (cli::is_subcommand(argc, argv)) return cli::main(argc, argv);
  return shell::run_app(argc, argv);
}

}  // namespace quorella
