// The command line without the window: `quorella <subcommand> ...` as the tests run it.
#include "cli/cli.hpp"

int main(int argc, char** argv) { return quorella::cli::main(argc, argv); }
