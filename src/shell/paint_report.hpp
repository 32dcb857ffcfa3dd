// Benchmarks only (QUORELLA_REPORT_PAINT=1): where a window's start goes. The page reports its
// first paint and the steps before and after it, the shell its own steps, and each is printed at
// once on stdout as
//   quorella-paint <kind> <wall-clock milliseconds since the epoch>
//   quorella-time <step> <wall-clock milliseconds since the epoch> [<detail>...]
// <kind> is "first-contentful-paint" (the page's Paint Timing entry) or, where the web view has
// no such entries, "frame" (the second animation frame after the page first shows content).
// After the paint the page also reports, as quorella-time lines: navigation-start, document
// (index.html received), subresources (the last file the first paint waited for received),
// dom-content-loaded (the entry script ran), and next-screen (the page's text first differs from
// the text it painted first: the screen after the start-up screen).
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace quorella::shell {

// True when the environment asks for the paint report.
bool paint_report_requested();

// With the paint report only: true when QUORELLA_WEB_DEFAULTS (<name>,... or "all") asks to leave
// the feature `name` at WebKit's default, so that bench/window.sh can show what switching each
// of them off gives.
bool bench_keeps_default(std::string_view name);

// Adds the reporting script and its message handler to `content` (before any page loads).
void enable_paint_report(WebKitUserContentManager* content);

// Prints "quorella-time <step> <now> <detail>" when the report was asked for; else nothing.
void report_time(std::string_view step, std::string_view detail = {});

}  // namespace quorella::shell
