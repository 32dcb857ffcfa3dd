#include "shell/restart.hpp"

#include <glib.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace quorella::shell {

void reap_previous_children() {
  // The children of the process's main thread; threads of the previous image are gone, so their
  // children belong to it now.
  std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
  g_autofree gchar* text = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return;
  std::istringstream list(text);
  for (long pid; list >> pid;) {
    g_child_watch_add(static_cast<GPid>(pid), [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  }
}

}  // namespace quorella::shell
