// The GtkApplication: one primary instance per user, later launches hand their deep links to it,
// and the event loop that runs until the window closes.
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/identity.hpp"
#include "shell/app.hpp"
#include "shell/page_engine.hpp"
#include "shell/paint_report.hpp"
#include "shell/restart.hpp"
#include "shell/shell.hpp"

namespace quorella::shell {
namespace {

const char* const kFailure = "error while running quorella desktop application";

int fail(const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", kFailure, cause.c_str());
  return 1;
}

bool ensure_dir(const std::string& dir, std::string& error) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    error = "no se pudo crear la carpeta de datos " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void on_startup(GApplication* app, gpointer data) {
  report_time("registered");
  auto& shell = *static_cast<Shell*>(data);
  if (GDBusConnection* bus = g_application_get_dbus_connection(app)) shell.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  start_up(shell);
}

void on_activate(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.window_requested = true;
  show_window(shell);
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    g_autofree char* uri = g_file_get_uri(files[i]);
    if (uri && is_deep_link(uri)) urls.emplace_back(uri);
  }
  // The page may be loading already (start_page), but no window was asked for before this launch.
  bool first = !shell.window && !shell.links.start() && !shell.window_requested;
  shell.window_requested = true;
  if (first) {
    shell.links.set_start(urls);
  } else {
    for (auto& url : urls) {
      auto now = shell.links.arrive(url);
      if (!now.empty()) shell.send_links(now);
    }
  }
  show_window(shell);
}

}  // namespace

int run_app(int argc, char** argv, const AppParts& parts) {
  report_time("shell-start");
  // Before any thread starts: the environment the web process will inherit.
  apply_page_engine_options(bench_keeps_default);
  reap_previous_children();
  Shell shell(parts);
  shell.development = parts.development;

  std::vector<char*> args;
  args.push_back(argv[0]);
  shell.restart_argv.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--automation") {
      // Not passed on to a restart: no driver would ask the new image for its window, and it
      // would wait unseen for ever. The restarted app opens its window like a normal start.
      shell.automation = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  args.push_back(nullptr);
  int gargc = static_cast<int>(args.size()) - 1;
  char** gargv = args.data();

  shell.data_dir = std::string(g_get_user_data_dir()) + "/" + std::string(config::kBundleIdentifier);
  std::string app_id(config::kBundleIdentifier);
  GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;

  const bool display = gtk_init_check(&gargc, &gargv);
  report_time("toolkit");
  if (!display) {
    // No display: a running instance can still take the links of this launch.
    g_autoptr(GApplication) probe = g_application_new(app_id.c_str(), flags);
    g_autoptr(GError) error = nullptr;
    if (g_application_register(probe, nullptr, &error) && g_application_get_is_remote(probe)) {
      return g_application_run(probe, gargc, gargv);
    }
    return fail("no se pudo abrir la pantalla (¿falta DISPLAY o WAYLAND_DISPLAY?)");
  }

  std::string error;
  if (!ensure_dir(shell.data_dir, error)) return fail(error);

  shell.app = gtk_application_new(app_id.c_str(), flags);
  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(shell.app, "open", G_CALLBACK(on_open), &shell);

  int status = g_application_run(G_APPLICATION(shell.app), gargc, gargv);

  tear_down(shell);
  if (shell.restart_requested) return fail(restart_image(shell));
  return status;
}

}  // namespace quorella::shell
