// What the page's own frame asks of the window: its drag regions move the window (a double click
// maximizes or restores it), its theme picks the light or dark window frame, and it learns how
// wide the strip of window buttons over its top-right corner is. The window's edges resize it.
//
// A user script in a world of its own watches the page: a press on an element inside
// `[data-drag-region]` (not on a control) that then moves a few pixels asks for a move drag,
// a double press asks to toggle maximize, and the "dark" class of the root element tells the
// theme. The drag starts only once the pointer moves, so clicks and double clicks reach the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "shell/window_frame.hpp"

#include "shell/shell.hpp"

namespace quorella::shell {
namespace {

constexpr const char* kWorld = "quorella-frame";
constexpr const char* kHandler = "quorellaFrame";
constexpr int kEdge = 6;     // width of the resize border, px
constexpr int kCorner = 14;  // length of a corner's resize handle along each side, px

constexpr const char* kScript = R"JS((() => {
  const post = (message) => window.webkit.messageHandlers.quorellaFrame.postMessage(message);
  const CONTROLS = 'button, a, input, select, textarea, label, summary, video, [role="button"], [role="link"], [contenteditable=""], [contenteditable="true"], [data-no-drag]';
  const inRegion = (target) =>
    target instanceof Element && target.closest("[data-drag-region]") !== null && target.closest(CONTROLS) === null;
  let press = null;
  addEventListener("mousedown", (event) => {
    press = null;
    if (event.button !== 0 || !inRegion(event.target)) return;
    if (event.detail >= 2 && event.detail % 2 === 0) {  // every second press of a quick series
      event.preventDefault();
      post("maximize");
      return;
    }
    press = { x: event.clientX, y: event.clientY };
  }, true);
  addEventListener("mousemove", (event) => {
    if (!press) return;
    if ((event.buttons & 1) === 0) {
      press = null;
      return;
    }
    const dx = event.clientX - press.x;
    const dy = event.clientY - press.y;
    if (Math.abs(dx) < 3 && Math.abs(dy) < 3) return;
    press = null;
    post("move " + Math.round(dx) + " " + Math.round(dy));
  }, true);
  addEventListener("mouseup", () => { press = null; }, true);
  let dark = null;
  const tell = () => {
    const now = document.documentElement.classList.contains("dark");
    if (now === dark) return;
    dark = now;
    post(now ? "theme dark" : "theme light");
  };
  new MutationObserver(tell).observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  tell();
})();)JS";

void toggle_maximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

// The pointer's position on the screen, or false when there is no pointer.
bool pointer_position(GtkWidget* widget, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

void on_frame_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!shell.window || !jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  std::string message(text);
  if (message == "maximize") {
    toggle_maximize(shell.window);
  } else if (message == "theme dark" || message == "theme light") {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", message == "theme dark", nullptr);
  } else if (message.rfind("move ", 0) == 0) {
    int dx = 0, dy = 0;
    if (std::sscanf(message.c_str() + 5, "%d %d", &dx, &dy) != 2) return;
    int x = 0, y = 0;
    if (!pointer_position(GTK_WIDGET(shell.window), x, y)) return;
    // The drag starts where the button went down, so the window keeps that point under the pointer.
    gtk_window_begin_move_drag(shell.window, GDK_BUTTON_PRIMARY, x - dx, y - dy, GDK_CURRENT_TIME);
  }
}

// ----- resizing from the edges ---------------------------------------------------------------

struct EdgeHandle {
  GdkWindowEdge edge;
  const char* cursor;
};

gboolean on_edge_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  const auto* handle = static_cast<const EdgeHandle*>(data);
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(widget));
  if (gtk_window_is_maximized(window)) return FALSE;
  gtk_window_begin_resize_drag(window, handle->edge, static_cast<int>(event->button), static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
  return TRUE;
}

gboolean on_edge_enter(GtkWidget* widget, GdkEventCrossing* event, gpointer data) {
  const auto* handle = static_cast<const EdgeHandle*>(data);
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(widget));
  g_autoptr(GdkCursor) cursor = gtk_window_is_maximized(window)
                                    ? nullptr
                                    : gdk_cursor_new_from_name(gtk_widget_get_display(widget), handle->cursor);
  gdk_window_set_cursor(event->window, cursor);
  return FALSE;
}

GtkWidget* edge_handle(const EdgeHandle& handle, GtkAlign halign, GtkAlign valign, int width, int height) {
  GtkWidget* box = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
  gtk_widget_add_events(box, GDK_ENTER_NOTIFY_MASK);
  gtk_widget_set_halign(box, halign);
  gtk_widget_set_valign(box, valign);
  gtk_widget_set_size_request(box, width, height);
  g_signal_connect(box, "button-press-event", G_CALLBACK(on_edge_press), const_cast<EdgeHandle*>(&handle));
  g_signal_connect(box, "enter-notify-event", G_CALLBACK(on_edge_enter), const_cast<EdgeHandle*>(&handle));
  return box;
}

}  // namespace

void attach_window_frame(Shell& shell, WebKitUserContentManager* content) {
  g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(),
                   G_CALLBACK(on_frame_message), &shell);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld);
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new_for_world(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
}

void set_controls_width(WebKitWebView* view, int width) {
  auto* previous = static_cast<WebKitUserStyleSheet*>(g_object_get_data(G_OBJECT(view), "quorella-controls-sheet"));
  if (previous && GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "quorella-controls-width")) == width) return;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (previous) webkit_user_content_manager_remove_style_sheet(content, previous);
  // The page reserves this width at the right end of its top strip (var(--window-controls-width)).
  std::string css = ":root { --window-controls-width: " + std::to_string(width) + "px; }";
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  g_object_set_data_full(G_OBJECT(view), "quorella-controls-sheet", sheet,
                         reinterpret_cast<GDestroyNotify>(webkit_user_style_sheet_unref));
  g_object_set_data(G_OBJECT(view), "quorella-controls-width", GINT_TO_POINTER(width));
}

void add_edge_handles(GtkOverlay* overlay) {
  static const EdgeHandle kHandles[] = {
      {GDK_WINDOW_EDGE_NORTH, "n-resize"},     {GDK_WINDOW_EDGE_SOUTH, "s-resize"},
      {GDK_WINDOW_EDGE_WEST, "w-resize"},      {GDK_WINDOW_EDGE_EAST, "e-resize"},
      {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
      {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"}, {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
  };
  const GtkAlign F = GTK_ALIGN_FILL, S = GTK_ALIGN_START, E = GTK_ALIGN_END;
  gtk_overlay_add_overlay(overlay, edge_handle(kHandles[0], F, S, -1, kEdge));
  gtk_overlay_add_overlay(overlay, edge_handle(kHandles[1], F, E, -1, kEdge));
  gtk_overlay_add_overlay(overlay, edge_handle(kHandles[2], S, F, kEdge, -1));
  gtk_overlay_add_overlay(overlay, edge_handle(kHandles[3], E, F, kEdge, -1));
  gtk_overlay_add_overlay(overlay, edge_handle(kHandles[4], S, S, kCorner, kCorner));
  gtk_overlay_add_overlay(overlay, edge_handle(kHandles[5], E, S, kCorner, kCorner));
  gtk_overlay_add_overlay(overlay, edge_handle(kHandles[6], S, E, kCorner, kCorner));
  gtk_overlay_add_overlay(overlay, edge_handle(kHandles[7], E, E, kCorner, kCorner));
}

}  // namespace quorella::shell
