// The headless command line over the engine (`quorella record`, `devices`, `recordings`, ...).
#pragma once

namespace quorella::cli {

// True when argv[1] is for the command line: one of its subcommands, or any other word that is
// neither an option nor a link (an unknown subcommand, answered with the usage and status 2).
bool is_subcommand(int argc, char** argv);
// Runs the subcommand; returns the exit status.
int main(int argc, char** argv);

}  // namespace quorella::cli
