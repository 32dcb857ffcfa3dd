// quorella-local entry point: the command line lives in cli.cpp.
#include "cli.hpp"

int main(int argc, char** argv) { return quorella_local::run_cli(argc, argv); }
