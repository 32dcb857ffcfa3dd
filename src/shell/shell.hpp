// The shell's state for one run, shared by the window, the scheme handler and the shell
// operations. Everything here lives on the main thread unless its own header says otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/commands/router.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/deep_links.hpp"
#include "shell/events.hpp"
#include "shell/http_fetch.hpp"
#include "shell/save_dialog.hpp"
#include "shell/updates.hpp"

namespace quorella::shell {

struct Shell {
  explicit Shell(const AppParts& parts);

  AppParts parts;
  bool automation = false;
  bool development = false;
  std::string data_dir;  // $XDG_DATA_HOME/com.quorella.desktop
  std::vector<std::string> restart_argv;

  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The session bus the application registered on (a reference held from its start): the
  // application lets go of it when its loop ends, before the teardown closes it for a restart.
  GDBusConnection* bus = nullptr;
  bool window_requested = false;  // activate or open happened before the window could exist
  bool restart_requested = false;
  bool holding = false;
  // The app's extension goes into the web process (native_lane.cpp): commands and events take
  // the native lane.
  bool page_extension = false;

  DeepLinks links;
  PageEvents events;
  GtkSaveDialog save_dialog;
  NativeHttp http;
  std::unique_ptr<CommandRouter> router;
  std::unique_ptr<UpdateService> updates;
  // The program a restart runs: the one an update installed, else this one.
  std::string restart_program;

  // Runs `script` in the page (main thread).
  void run_script(const std::string& script);
  // Dispatches `batch` to the page's listeners, in order (main thread): one message to the app's
  // extension, or a script per event when the extension is not there.
  void deliver_events(std::vector<PageEvent> batch);
  // Sends links to the page as one "deep-link" event.
  void send_links(const std::vector<std::string>& urls);
};

// lifecycle.cpp: the start of the primary instance (web context, then the facilities and the
// router), the teardown after the event loop, and the exec into a new image (returns the failure
// text when there is one to return).
void start_up(Shell& shell);
void tear_down(Shell& shell);
std::string restart_image(Shell& shell);

// web_context.cpp: the run's web context (storage, app scheme, downloads, automation).
void create_web_context(Shell& shell);

// window.cpp: creates the web view and starts loading the page (nothing when the view exists):
// done as soon as the primary instance starts, so the web process starts while the window is
// being built. create_window builds the window around that view (starting it first when needed).
void start_page(Shell& shell);
void create_window(Shell& shell);
void show_window(Shell& shell);

// web_view.cpp: a web view of the run's context with the app's settings, policy and signals; and
// the start page loaded into `shell.view`.
WebKitWebView* create_web_view(Shell& shell);
void load_start_page(Shell& shell);

// scheme.cpp: answers every request of the app scheme (page files and bridge calls).
void handle_scheme_request(WebKitURISchemeRequest* request, Shell& shell);
// Finishes a bridge request on the main thread with `answer` (takes its own reference).
void finish_request(WebKitURISchemeRequest* request, PageAnswer answer, bool development);

// Calls `reply` with `page` on the main thread, from any thread.
void reply_on_main_thread(std::function<void(PageAnswer)> reply, PageAnswer page);

// Runs the engine command `command` with the JSON text `body` (its arguments) through the router;
// `reply` is called once, on the main thread. Shared by the scheme and the native lane.
void dispatch_command(Shell& shell, const std::string& command, std::string body,
                      std::function<void(PageAnswer)> reply);

// native_lane.cpp: where the web process finds the app's extension, and the app's side of it.
void prepare_native_lane(Shell& shell);
void attach_native_lane(Shell& shell, WebKitWebView* view);

// shell_ops.cpp: one `__shell/<operation>` call with the JSON text `body` (its arguments, checked
// against the operation's table); `reply` is called once, on the main thread.
void run_shell_operation(Shell& shell, const std::string& operation, std::string_view body,
                         std::function<void(PageAnswer)> reply);

}  // namespace quorella::shell
