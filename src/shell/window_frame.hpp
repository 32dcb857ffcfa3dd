// The window's side of the page's frame (window_frame.cpp): drag regions, maximize, theme, the
// width the page leaves for the window buttons, and resizing from the window's edges.
#pragma once

#include <webkit2/webkit2.h>

namespace quorella::shell {

struct Shell;

// Installs the page-side watcher and its message handler in `content` (once per web view).
void attach_window_frame(Shell& shell, WebKitUserContentManager* content);
// Tells the page of `view` how wide the strip of window buttons is (CSS --window-controls-width).
void set_controls_width(WebKitWebView* view, int width);
// Adds invisible handles along the edges and corners of `overlay` that resize its window.
void add_edge_handles(GtkOverlay* overlay);

}  // namespace quorella::shell
