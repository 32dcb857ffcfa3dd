// The application window (GtkApplication + WebKitGTK).
#pragma once

namespace quorella::shell {

// Builds the application and runs its event loop until it quits; returns the exit status.
int run_app(int argc, char** argv);

}  // namespace quorella::shell
