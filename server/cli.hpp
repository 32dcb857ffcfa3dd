// The quorella-local command line: serving and the operator commands.
#pragma once

namespace quorella_local {

int run_cli(int argc, char** argv);

}  // namespace quorella_local
