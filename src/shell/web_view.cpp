// The web view that shows the page: its settings and policy, where it may navigate, what happens
// when its web process ends, and how the shell runs scripts in the page.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/links.hpp"
#include "config/policy.hpp"
#include "shell/lane_protocol.hpp"
#include "shell/opener.hpp"
#include "shell/page_engine.hpp"
#include "shell/paint_report.hpp"
#include "shell/shell.hpp"
#include "shell/window_frame.hpp"

namespace quorella::shell {

Shell::Shell(const AppParts& p) : parts(p), events([this](std::vector<PageEvent> batch) { deliver_events(std::move(batch)); }) {}

void Shell::run_script(const std::string& script) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Shell::deliver_events(std::vector<PageEvent> batch) {
  if (!view || batch.empty()) return;
  if (!page_extension) {
    for (const auto& event : batch) run_script(event_script(event.name, event.payload));
    return;
  }
  // One message for the whole batch, without a reply: the extension dispatches each event with a
  // function it made when the page started, where a script per event would be compiled anew and
  // its result sent back.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE(lane::kEventsSignature));
  for (const auto& event : batch) g_variant_builder_add(&list, "(ss)", event.name.c_str(), event.payload.c_str());
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(lane::kEventsMessage, g_variant_builder_end(&list)),
                                       nullptr, nullptr, nullptr);
}

void Shell::send_links(const std::vector<std::string>& urls) {
  deliver_events({{"deep-link", page_json(nlohmann::ordered_json(urls).dump())}});
}

namespace {

// ----- navigation: the web view stays on the app's own origin ------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && uri && from_app_origin(uri, shell.development)) return FALSE;  // let WebKit go on
  if (!new_window && uri && std::string_view(uri) == "about:blank" &&
      !webkit_navigation_action_is_user_gesture(action)) {
    return FALSE;  // frames start blank
  }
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->links.page_reset();
  if (event == WEBKIT_LOAD_STARTED) report_time("load-started");
  if (event == WEBKIT_LOAD_COMMITTED) report_time("load-committed");
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "[shell] el proceso de la página terminó (%d); se vuelve a cargar\n", static_cast<int>(reason));
  webkit_web_view_reload(view);
  return TRUE;
}

// Under automation the driver closes the window through the view.
void on_view_close(WebKitWebView*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
}

// Web view features the page does not use, switched off so the web process neither sets them up
// nor keeps them: WebGL, Web Audio, camera and microphone streams (the engine captures), Media
// Source and Media Capabilities (the one video is a plain file), fullscreen, the back-forward
// page cache (the page never navigates), accelerated 2D canvas, and other sites' quirks.
struct UnusedFeature {
  const char* name;      // as the benchmark names it
  const char* property;  // of WebKitSettings
};
constexpr UnusedFeature kUnusedFeatures[] = {
    {"webgl", "enable-webgl"},
    {"webaudio", "enable-webaudio"},
    {"media-stream", "enable-media-stream"},
    {"media-source", "enable-mediasource"},
    {"media-capabilities", "enable-media-capabilities"},
    {"fullscreen", "enable-fullscreen"},
    {"page-cache", "enable-page-cache"},
    {"canvas-acceleration", "enable-2d-canvas-acceleration"},
    {"site-quirks", "enable-site-specific-quirks"},
};

void switch_off_unused_features(WebKitSettings* settings) {
  std::string off;
  for (const auto& feature : kUnusedFeatures) {
    if (bench_keeps_default(feature.name)) continue;
    g_object_set(settings, feature.property, FALSE, nullptr);
    off += off.empty() ? "" : ",";
    off += feature.name;
  }
  const std::string engine = page_engine_options_applied();  // set at the start (page_engine.hpp)
  if (!engine.empty()) off += (off.empty() ? "" : ",") + engine;
  report_time("features-off", off.empty() ? "-" : off);
}

}  // namespace

WebKitWebView* create_web_view(Shell& shell) {
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  switch_off_unused_features(settings);
  webkit_settings_set_enable_developer_extras(settings, shell.development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  const char* console = std::getenv("QUORELLA_WEB_CONSOLE");
  if (console && *console == '1') webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  if (paint_report_requested()) enable_paint_report(content);
  attach_window_frame(shell, content);
  // The development server sends no policy of its own: the view applies the development policy
  // to its pages as if they had sent it (app-scheme pages send it anyway).
  std::string dev_policy = shell.development ? config::content_security_policy(true) : std::string();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "settings", settings,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            shell.automation ? TRUE : FALSE, "default-content-security-policy",
                                            shell.development ? dev_policy.c_str() : nullptr, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  if (shell.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
  attach_native_lane(shell, view);
  return view;
}

void load_start_page(Shell& shell) {
  std::string start = shell.development ? std::string(config::kDevServerOrigin) + "/" : std::string(config::kAppStartUrl);
  webkit_web_view_load_uri(shell.view, start.c_str());
}

}  // namespace quorella::shell
