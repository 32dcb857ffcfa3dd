#pragma once

namespace quorella {

// Starts the application: the headless command line when the first argument names one of its
// subcommands, otherwise the window program (exec, same process). Returns the process's exit
// status; returns only when the window program could not be started.
int run(int argc, char** argv);

// The window program's own start: the shell with the page files and the engine (PulseAudio
// sources, the system clock, `EngineRouter`). Returns the process's exit status.
int run_window(int argc, char** argv);

}  // namespace quorella
