// After a restart (execv of /proc/self/exe, same process), the web and network processes of the
// previous image are still this process's children, unknown to the new image: once they end
// they would stay as zombies for as long as the application runs.
#pragma once

namespace quorella::shell {

// Reaps every child this process already has as it ends (GLib child watches on the default main
// context). Call first thing, before the application starts processes of its own: on a fresh
// start there are none and this does nothing.
void reap_previous_children();

}  // namespace quorella::shell
