#pragma once

namespace quorella {

// Starts the application: the headless command line when the first argument names one of its
// subcommands, otherwise the window. Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace quorella
