// The `quorella` command: the command line in this process, or the window program in its place.
// This program links no GTK or WebKit, so `quorella recordings` and the other subcommands start
// as a small process; the window's libraries are loaded only by the window program.
#include "app/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/cli.hpp"

namespace quorella {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowProgram = "quorella-window";

// The window program: next to this executable (build tree), else where the install puts it
// (<prefix>/lib/quorella beside <prefix>/bin). Empty when neither is there.
fs::path find_window_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const fs::path& candidate :
       {exe.parent_path() / kWindowProgram, exe.parent_path() / "../lib/quorella" / kWindowProgram}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal();
  }
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  if (cli::is_subcommand(argc, argv)) return cli::main(argc, argv);

  // The window: the same process goes on as the window program, with the same arguments (deep
  // links, --automation) and the same name (argv[0]), so the desktop, the single-instance
  // registration and a restart see one application.
  fs::path window = find_window_program();
  if (window.empty()) {
    std::fprintf(stderr, "error while running quorella desktop application: falta el programa de la ventana (%s)\n",
                 kWindowProgram);
    return 1;
  }
  execv(window.c_str(), argv);
  std::fprintf(stderr, "error while running quorella desktop application: no se pudo abrir %s: %s\n", window.c_str(),
               std::strerror(errno));
  return 1;
}

}  // namespace quorella
