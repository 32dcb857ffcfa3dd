// The reference for the window benchmark: a bare GTK window with a web view of the same size and
// a one-line page from a scheme of its own, nothing else (no application registration, no
// storage folders, no extension, no page code). Started with QUORELLA_REPORT_PAINT=1 it reports
// its first paint and the same steps (start, toolkit ready, window mapped, load started and committed) exactly
// like the application, so the two starts can be compared step by step.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "config/window.hpp"
#include "shell/paint_report.hpp"

namespace {

constexpr const char* kPage = "<!doctype html><html lang=\"es\"><body><h1>Quorella</h1></body></html>";

void on_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) quorella::shell::report_time("load-started");
  if (event == WEBKIT_LOAD_COMMITTED) quorella::shell::report_time("load-committed");
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  quorella::shell::report_time("window-mapped");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  quorella::shell::report_time("shell-start");
  gtk_init(&argc, &argv);
  quorella::shell::report_time("toolkit");
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (quorella::shell::paint_report_requested()) quorella::shell::enable_paint_report(content);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), quorella::config::kWindowWidth, quorella::config::kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
