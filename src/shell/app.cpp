/*
 * Shows a web page in a single GTK window and runs the application's event loop around it. run_app
 * prepares the arguments and the data folder, then GApplication's signals take over: startup
 * builds the web context and the command router, and activate or open brings up the window through
 * show_window. All handlers share one Shell that lives on run_app's stack, and its window and view
 * are null whenever no window exists. Events travel from the router through the sink to run_script
 * and into the page. After the loop, run_app takes things down in a fixed order and may replace
 * the process with a fresh image.
 */
#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/identity.hpp"
#include "config/links.hpp"
#include "config/policy.hpp"
#include "config/services.hpp"
#include "config/window.hpp"
#include "shell/opener.hpp"
#include "shell/paint_report.hpp"
#include "shell/restart.hpp"
#include "shell/shell.hpp"

namespace quorella::shell {

// The sink's callback holds this, so a Shell must stay at the address where it was built.
Shell::Shell(const AppParts& p) : parts(p), events([this](const std::string& script) { run_script(script); }) {}

// Without a view the script is dropped, so callers need not check for a window. No callback is
// given, so an error thrown by the script is not reported here.
void Shell::run_script(const std::string& script) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The payload is a JSON array even for a single link, and dump() does the quoting, so a URL
// containing quotes cannot break out of the script's string.
void Shell::send_links(const std::vector<std::string>& urls) {
  nlohmann::ordered_json payload(urls);
  run_script(event_script("deep-link", payload.dump()));
}

namespace {

const char* const kFailure = "error while running quorella desktop application";

// Returns 1 so that run_app can pass the result straight on as its exit status.
int fail(const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", kFailure, cause.c_str());
  return 1;
}

// A bare prefix test would not do: with an origin ending in :1420, a URL that goes on with :14200
// has '0' where the '/' must be and is refused. The origin alone or followed by a path passes, and
// null does not.
bool app_origin_uri(const char* uri, bool development) {
  if (!uri) return false;
  std::string_view u(uri);
  auto same = [&](std::string_view origin) {
    return u == origin || (u.starts_with(origin) && u.size() > origin.size() && u[origin.size()] == '/');
  };
  return same(config::kAppOrigin) || (development && same(config::kDevServerOrigin));
}

// ----- navigation: the web view stays on the app's own origin ------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Must come before the cast below: a response decision is not a navigation decision. FALSE
  // leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A request for a new window never passes here, not even for the app's own origin. A clicked
  // link that asks for one goes on to the system browser if openable accepts it.
  if (!new_window && app_origin_uri(uri, shell.development)) return FALSE;  // let WebKit go on
  if (!new_window && uri && std::string_view(uri) == "about:blank" &&
      !webkit_navigation_action_is_user_gesture(action)) {
    return FALSE;  // frames start blank
  }
  // From here on the decision is made, which the TRUE at the end tells WebKit. A navigation begun
  // by a script without a user gesture is only logged.
  webkit_policy_decision_ignore(decision);
  // A link the user followed to a web page goes to the system browser instead.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                 webkit_navigation_action_is_user_gesture(action);
  if (uri && clicked && openable(uri)) {
    open_url(uri, [](std::string error) {
      if (!error.empty()) std::fprintf(stderr, "[shell] %s\n", error.c_str());
    });
  } else {
    std::fprintf(stderr, "[shell] navegación rechazada: %s\n", uri ? uri : "?");
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }  // no new windows

// Fires at the start of each load, also for the reload after the web process ended, so links
// learns that the page it was dealing with is gone.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->links.page_reset();
}

// The view outlives its web process, so the reload brings the page back in the same window, with
// the same handlers.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "[shell] el proceso de la página terminó (%d); se vuelve a cargar\n", static_cast<int>(reason));
  webkit_web_view_reload(view);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// ----- the window ---------------------------------------------------------------------------

gboolean on_strip_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(widget));
  // GTK sends a double click as ordinary presses followed by this extra event, so it needs its own
  // test.
  if (event->type == GDK_2BUTTON_PRESS) {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    // The window manager carries out the move, hence root coordinates and the event's own button
    // and time.
    gtk_window_begin_move_drag(window, static_cast<int>(event->button), static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
    return TRUE;
  }
  return FALSE;
}

// The window buttons, drawn over the page's top-right corner (the page leaves that strip free),
// on a transparent bar that also moves the window when dragged.
GtkWidget* window_buttons() {
  // Built on the first call and kept for the life of the process; later windows reuse it.
  static GtkCssProvider* css = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p,
                                    "headerbar.quorella-buttons { background: transparent; border: none;"
                                    " box-shadow: none; min-height: 40px; padding: 0 6px; }",
                                    -1, nullptr);
    return p;
  }();
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  GtkStyleContext* style = gtk_widget_get_style_context(bar);
  gtk_style_context_add_class(style, "quorella-buttons");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_set_size_request(bar, -1, config::kTitleStripHeight);

  GtkWidget* box = gtk_event_box_new();
  // Without a visible window the box only catches presses and paints nothing over the page.
  // Aligned to the end and the start, it takes just its own size in the corner, leaving the rest
  // of the page clickable.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
  gtk_container_add(GTK_CONTAINER(box), bar);
  gtk_widget_set_halign(box, GTK_ALIGN_END);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  g_signal_connect(box, "button-press-event", G_CALLBACK(on_strip_press), nullptr);
  return box;
}

// Connected only under automation, where the driver may close the view. Destroying the window
// leads on to on_window_destroy, which clears the pointers.
void on_view_close(WebKitWebView*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
}

// The widgets are going away, so every pointer to them is cleared: run_script then drops its
// scripts, and show_window builds a new window instead of presenting a dead one.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
  shell.save_dialog.set_parent(nullptr);
}

// Call only while shell.window is null, since the pointers are overwritten. The order matters:
// handlers are connected and the Shell's pointers set before the first load, so that load already
// goes through on_decide_policy.
WebKitWebView* create_window(Shell& shell) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, shell.development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  const char* console = std::getenv("QUORELLA_WEB_CONSOLE");
  // Only the first character counts: "1" and "10" switch it on, "0" and "true" do not.
  if (console && *console == '1') webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (paint_report_requested()) enable_paint_report(content);
  // The development server sends no policy of its own: the view applies the development policy
  // to its pages as if they had sent it (app-scheme pages send it anyway).
  std::string dev_policy = shell.development ? config::content_security_policy(true) : std::string();
  // The context, content manager, automation flag and policy can be set only at construction, so
  // they cannot move to setters after this call.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "settings", settings,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            shell.automation ? TRUE : FALSE, "default-content-security-policy",
                                            shell.development ? dev_policy.c_str() : nullptr, nullptr));
  // The view holds its own references now; these give up the ones from creation.
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  if (shell.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
  attach_native_lane(shell, view);

  GtkWidget* window = gtk_application_window_new(shell.app);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_widget_set_name(window, std::string(config::kWindowLabel).c_str());
  gtk_window_set_role(win, std::string(config::kWindowLabel).c_str());
  gtk_window_set_title(win, std::string(config::kWindowTitle).c_str());
  gtk_window_set_default_size(win, config::kWindowWidth, config::kWindowHeight);
  gtk_window_set_resizable(win, TRUE);

  // No title bar of its own: the page goes up to the window's top edge, under the buttons.
  GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // Otherwise the show_all below would also show this empty box as a title bar.
  gtk_widget_set_no_show_all(no_title, TRUE);
  gtk_window_set_titlebar(win, no_title);

  GtkWidget* overlay = gtk_overlay_new();
  // The minimum inner size is the content's own minimum (GTK passes it on to the window
  // manager); geometry hints would count the client-side frame as well.
  gtk_widget_set_size_request(overlay, config::kWindowMinWidth, config::kWindowMinHeight);
  // The container takes over the view's floating reference, so the window owns the view and
  // shell.view is a plain borrowed pointer.
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons());
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &shell);

  shell.window = win;
  shell.view = view;
  shell.save_dialog.set_parent(win);

  // The start address must pass app_origin_uri, or on_decide_policy would refuse the first load.
  // In development the added '/' is the character that check looks for after the origin.
  std::string start = shell.development ? std::string(config::kDevServerOrigin) + "/" : std::string(config::kAppStartUrl);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(win);
  // Sends the keyboard to the page from the start, not to one of the window buttons.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return view;
}

// ----- automation (WebKitWebDriver) --------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // A later request gets the existing view, so there is still only one window.
  if (!shell.view) create_window(shell);
  // The hold from on_startup is released only once the window exists, since an application with
  // neither would end. The flag makes sure it is released once.
  if (shell.holding) {
    shell.holding = false;
    g_application_release(G_APPLICATION(shell.app));
  }
  return shell.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kPackageName).c_str());
  webkit_application_info_set_version(info, 0, 1, 5);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its view through this signal; data is still the Shell.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// ----- application --------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  handle_scheme_request(request, *static_cast<Shell*>(data));
}

// Emitted once, in the primary instance only, and before activate or open, so the context and the
// router exist by the time a window is built.
void on_startup(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  std::string web_dir = shell.data_dir + "/webview";
  std::string cache_dir = web_dir + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", web_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  shell.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(config::kAppScheme);
  // Has to be registered before the first page loads from this context. The Shell is passed
  // without a destroy function, so it must outlive the requests.
  webkit_web_context_register_uri_scheme(shell.context, scheme.c_str(), on_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
  // Makes WebKit treat the app's scheme like https, so its pages are not held to be insecure
  // content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  g_signal_connect(shell.context, "download-started", G_CALLBACK(on_download_started), nullptr);
  prepare_native_lane(shell);
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(shell.context, TRUE);
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    // The driver asks for the window; until then the application must not end.
    g_application_hold(G_APPLICATION(shell.app));
    shell.holding = true;
  }

  // Facilities, in order: deep links (open handler), save dialog, shell open, HTTP fetch,
  // process restart are members of Shell; then the command router.
  if (shell.parts.make_router) shell.router = shell.parts.make_router(shell.events, shell.save_dialog, shell.data_dir);
}

// Both activate and open end here, so launching the application again brings the existing window
// to the front.
void show_window(Shell& shell) {
  if (shell.automation) return;  // the driver creates the window
  if (!shell.window) {
    create_window(shell);
  } else {
    gtk_window_present(shell.window);
  }
}

// The request is noted even when automation keeps the window from opening, so a later on_open does
// not take itself for the first launch.
void on_activate(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.window_requested = true;
  show_window(shell);
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    // Arguments that are no deep link, such as a file path, are dropped, yet the launch still
    // shows the window.
    if (uri && is_deep_link(uri)) urls.emplace_back(uri);
    g_free(uri);
  }
  // Must be worked out before window_requested is set on the next line. It is true only if this
  // launch is what starts the application: its links become the start links, while those of later
  // launches go through arrive one at a time.
  bool first = !shell.window && !shell.view && !shell.links.start() && !shell.window_requested;
  shell.window_requested = true;
  if (first) {
    shell.links.set_start(urls);
  } else {
    for (auto& url : urls) {
      auto now = shell.links.arrive(url);
      // An empty answer means there is nothing to send to the page at this moment.
      if (!now.empty()) shell.send_links(now);
    }
  }
  show_window(shell);
}

// A folder that already exists counts as success and keeps its permissions; 0700 applies only to
// folders created here. errno is read at once, before another call can change it.
bool ensure_dir(const std::string& dir, std::string& error) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    error = "no se pudo crear la carpeta de datos " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int run_app(int argc, char** argv, const AppParts& parts) {
  // A restart by execv keeps the process and with it any children of the earlier image, which the
  // new one has to collect.
  reap_previous_children();
  Shell shell(parts);
  shell.development = parts.development;

  std::vector<char*> args;
  args.push_back(argv[0]);
  // Only the program name is kept, so a restart does not open this launch's links a second time.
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
  // argv must end in a null pointer that argc does not count. "app --automation link" gives app,
  // link and null, with gargc 2.
  args.push_back(nullptr);
  int gargc = static_cast<int>(args.size()) - 1;
  char** gargv = args.data();

  shell.data_dir = std::string(g_get_user_data_dir()) + "/" + std::string(config::kBundleIdentifier);
  std::string app_id(config::kBundleIdentifier);
  // With this flag GApplication turns the arguments into files and emits open; a launch without
  // arguments emits activate instead.
  GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;

  if (!gtk_init_check(&gargc, &gargv)) {
    // No display: a running instance can still take the links of this launch.
    GApplication* probe = g_application_new(app_id.c_str(), flags);
    GError* error = nullptr;
    // Registering succeeds with or without another instance; only a remote one means there is a
    // primary to take the links. Otherwise this launch would itself need the display.
    if (g_application_register(probe, nullptr, &error) && g_application_get_is_remote(probe)) {
      int status = g_application_run(probe, gargc, gargv);
      g_object_unref(probe);
      return status;
    }
    g_clear_error(&error);
    g_object_unref(probe);
    return fail("no se pudo abrir la pantalla (¿falta DISPLAY o WAYLAND_DISPLAY?)");
  }

  std::string error;
  // Must come before the loop runs, since on_startup places the web data below this folder.
  if (!ensure_dir(shell.data_dir, error)) return fail(error);

  shell.app = gtk_application_new(app_id.c_str(), flags);
  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(shell.app, "open", G_CALLBACK(on_open), &shell);

  // In a later launch this hands the arguments to the primary and returns without emitting
  // startup, so the teardown below must also cope with a null router and no window.
  int status = g_application_run(G_APPLICATION(shell.app), gargc, gargv);

  // Teardown: no worker may stay blocked on the dialog, no event may reach a dead page, then the
  // router stops its threads while the sink still exists.
  shell.save_dialog.close();
  shell.events.close();
  shell.router.reset();
  // The loop can end with the window still open. It is destroyed while the Shell is alive, because
  // on_window_destroy writes to it.
  if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
  bool restart = shell.restart_requested;
  if (restart) {
    // Closing the connection gives up the application's name on the bus. If it were still held,
    // the new image could take its predecessor for a running instance and hand its launch to it.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
  }
  g_object_unref(shell.app);
  if (restart) {
    std::vector<char*> again;
    // These pointers lead into restart_argv's own strings, which must stay unchanged until execv.
    for (auto& a : shell.restart_argv) again.push_back(a.data());
    again.push_back(nullptr);
    // Names the running executable whatever argv[0] or the working directory says. execv returns
    // only on failure, so the line after it is reached only then.
    execv("/proc/self/exe", again.data());
    return fail(std::string("no se pudo reiniciar: ") + std::strerror(errno));
  }
  return status;
}

}  // namespace quorella::shell
