// The order in which the shell's parts start and stop, and the restart into a new image of the
// same executable.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shell/page_engine.hpp"
#include "shell/shell.hpp"

namespace quorella::shell {

void start_up(Shell& shell) {
  create_web_context(shell);
  if (shell.automation) {
    // The driver asks for the window; until then the application must not end.
    g_application_hold(G_APPLICATION(shell.app));
    shell.holding = true;
  } else {
    // The page starts loading (and the web process starting) before the window is built.
    start_page(shell);
  }

  // Facilities, in order: deep links (open handler), save dialog, shell open, HTTP fetch are
  // members of Shell; the updater; process restart; then the command router.
  shell.updates = std::make_unique<UpdateService>(shell.events, update_settings());
  if (shell.parts.make_router) shell.router = shell.parts.make_router(shell.events, shell.save_dialog, shell.data_dir);
}

void tear_down(Shell& shell) {
  // No worker may stay blocked on the dialog, no event may reach a dead page, then the router
  // stops its threads while the sink still exists.
  shell.save_dialog.close();
  shell.updates.reset();
  shell.events.close();
  shell.router.reset();
  if (shell.window) {
    gtk_widget_destroy(GTK_WIDGET(shell.window));
  } else if (shell.view) {
    g_object_unref(shell.view);  // a page that never got its window
    shell.view = nullptr;
  }
  if (shell.bus) {
    // The new image must be able to claim the application's name on the bus at once: what the
    // application sent on its way out (the release of its name) goes out, then the connection
    // ends. The application is no longer registered here, so the connection is the one kept.
    if (shell.restart_requested) {
      g_dbus_connection_flush_sync(shell.bus, nullptr, nullptr);
      g_dbus_connection_close_sync(shell.bus, nullptr, nullptr);
    }
    g_clear_object(&shell.bus);
  }
  g_object_unref(shell.app);
  shell.app = nullptr;
}

std::string restart_image(Shell& shell) {
  std::vector<char*> again;
  for (auto& a : shell.restart_argv) again.push_back(a.data());
  again.push_back(nullptr);
  // The new image gets the user's environment, not the page engine's options set here.
  std::vector<std::string> environment = environment_without_page_engine_options();
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  if (!shell.restart_program.empty()) {
    // Into the version an update installed; if it cannot start, the previous one goes back.
    execve(shell.restart_program.c_str(), again.data(), env.data());
    const auto where = updater::locate_installation(shell.restart_program);
    if (where.kind == updater::InstallKind::self) (void)updater::roll_back(where.root);
  }
  execve("/proc/self/exe", again.data(), env.data());
  return std::string("no se pudo reiniciar: ") + std::strerror(errno);
}

}  // namespace quorella::shell
