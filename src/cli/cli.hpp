// The headless command line over the engine (`quorella record`, `devices`, `recordings`, ...).
#pragma once

namespace quorella::cli {

// True when argv[1] names one of the command line's subcommands.
bool is_subcommand(int argc, char** argv);
// Runs the subcommand; returns the exit status.
int main(int argc, char** argv);

}  // namespace quorella::cli
