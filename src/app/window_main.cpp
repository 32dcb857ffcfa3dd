/*
 * Hands the process's arguments to run_window and returns its exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return quorella::run_window(argc, argv); }
