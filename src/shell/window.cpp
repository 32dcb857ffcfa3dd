// The application's one window: no title bar of its own, the page up to the top edge, the window
// buttons drawn over the page's top-right strip.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

#include "config/window.hpp"
#include "shell/paint_report.hpp"
#include "shell/shell.hpp"
#include "shell/window_frame.hpp"

namespace quorella::shell {
namespace {

gboolean on_strip_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(widget));
  if (event->type == GDK_2BUTTON_PRESS) {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    gtk_window_begin_move_drag(window, static_cast<int>(event->button), static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
    return TRUE;
  }
  return FALSE;
}

void on_strip_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  set_controls_width(static_cast<WebKitWebView*>(data), allocation->width);
}

// The window buttons, drawn over the page's top-right corner (the page leaves that strip free,
// as wide as the strip really is), on a transparent bar that also moves the window when dragged.
// Their colours follow the GTK theme's light or dark variant, which follows the page's theme.
GtkWidget* window_buttons(WebKitWebView* view) {
  // Kept for the whole run: every window's bar uses it.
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
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
  gtk_container_add(GTK_CONTAINER(box), bar);
  gtk_widget_set_halign(box, GTK_ALIGN_END);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  g_signal_connect(box, "button-press-event", G_CALLBACK(on_strip_press), nullptr);
  g_signal_connect(box, "size-allocate", G_CALLBACK(on_strip_allocate), view);
  return box;
}

// ----- the paint buffers' shared memory ------------------------------------------------------
//
// On X11 each frame is painted into a buffer as large as the part that changed, which cairo takes
// from a pool of shared memory with the X server; a buffer goes back to the pool only once the
// server is known to be done with it. A buffer still out when the next, larger frame comes pushes
// that frame elsewhere in the pool, so small frames between two full-window ones (the start-up
// screen's animation, then the sign-in screen) leave two full-window images resident for good.
// Once the window has stopped painting, it waits for the server and hands the pool back: cairo
// lets go of a pool that is all free when a surface of it is released, and the next frame takes
// a new one.

constexpr guint kPaintSettleMs = 500;

struct PaintBuffers {
  GtkWidget* window = nullptr;
  guint timer = 0;
  bool painted = false;
};

void release_paint_buffers(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk_window))) return;
  gdk_display_sync(gdk_window_get_display(gdk_window));  // the server is done with every buffer
  cairo_surface_t* image = gdk_window_create_similar_image_surface(gdk_window, CAIRO_FORMAT_ARGB32, 64, 64, 1);
  cairo_surface_destroy(image);
#else
  (void)window;
#endif
}

gboolean on_paint_settle(gpointer data) {
  auto* buffers = static_cast<PaintBuffers*>(data);
  if (buffers->painted) {  // painted during the last interval: look again after the next one
    buffers->painted = false;
    return G_SOURCE_CONTINUE;
  }
  buffers->timer = 0;
  release_paint_buffers(buffers->window);
  return G_SOURCE_REMOVE;
}

constexpr const char* kPaintBuffersKey = "quorella-paint-buffers";

void on_after_paint(GdkFrameClock*, gpointer window) {
  auto* buffers = static_cast<PaintBuffers*>(g_object_get_data(G_OBJECT(window), kPaintBuffersKey));
  if (!buffers) return;
  buffers->painted = true;
  if (!buffers->timer) buffers->timer = g_timeout_add(kPaintSettleMs, on_paint_settle, buffers);
}

void on_window_realize(GtkWidget* window, gpointer) {
  auto* buffers = new PaintBuffers{window};
  g_object_set_data_full(G_OBJECT(window), kPaintBuffersKey, buffers, [](gpointer data) {
    auto* owned = static_cast<PaintBuffers*>(data);
    if (owned->timer) g_source_remove(owned->timer);
    delete owned;
  });
  g_signal_connect_object(gtk_widget_get_frame_clock(window), "after-paint", G_CALLBACK(on_after_paint), window,
                          GConnectFlags(0));
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
  shell.save_dialog.set_parent(nullptr);
}

}  // namespace

void start_page(Shell& shell) {
  if (shell.view) return;
  shell.view = create_web_view(shell);
  // The window takes its own reference when the view goes into it.
  g_object_ref_sink(shell.view);
  load_start_page(shell);
}

void create_window(Shell& shell) {
  start_page(shell);
  WebKitWebView* view = shell.view;

  GtkWidget* window = gtk_application_window_new(shell.app);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_widget_set_name(window, std::string(config::kWindowLabel).c_str());
  gtk_window_set_role(win, std::string(config::kWindowLabel).c_str());
  gtk_window_set_title(win, std::string(config::kWindowTitle).c_str());
  gtk_window_set_default_size(win, config::kWindowWidth, config::kWindowHeight);
  gtk_window_set_resizable(win, TRUE);

  // No title bar of its own: the page goes up to the window's top edge, under the buttons.
  GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_title, TRUE);
  gtk_window_set_titlebar(win, no_title);

  GtkWidget* overlay = gtk_overlay_new();
  // The minimum inner size is the content's own minimum (GTK passes it on to the window
  // manager); geometry hints would count the client-side frame as well.
  gtk_widget_set_size_request(overlay, config::kWindowMinWidth, config::kWindowMinHeight);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(view));
  add_edge_handles(GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &shell);
  g_signal_connect(window, "realize", G_CALLBACK(on_window_realize), nullptr);
  if (paint_report_requested()) {
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       report_time("window-mapped");
                       return FALSE;
                     }),
                     nullptr);
  }

  g_object_unref(view);  // the window holds the view now
  shell.window = win;
  shell.save_dialog.set_parent(win);

  gtk_widget_show_all(window);
  gtk_window_present(win);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

void show_window(Shell& shell) {
  if (shell.automation) return;  // the driver creates the window
  if (!shell.window) {
    create_window(shell);
  } else {
    gtk_window_present(shell.window);
  }
}

}  // namespace quorella::shell
