// Benchmarks only (QUORELLA_REPORT_PAINT=1): the page reports its first paint to the application,
// which prints it at once on stdout as
//   quorella-paint <kind> <wall-clock milliseconds since the epoch>
// <kind> is "first-contentful-paint" (the page's Paint Timing entry) or, where the web view has
// no such entries, "frame" (the second animation frame after the page first shows content).
#pragma once

#include <webkit2/webkit2.h>

namespace quorella::shell {

// True when the environment asks for the paint report.
bool paint_report_requested();

// Adds the reporting script and its message handler to `content` (before any page loads).
void enable_paint_report(WebKitUserContentManager* content);

}  // namespace quorella::shell
