/*
 * Injects a script that watches the page's first paint and posts lines of text back, which are
 * printed on stdout among the shell's own steps. The script sends its paint line once, then the
 * steps, some of them later as the page goes on changing. Both sides count wall-clock
 * milliseconds, the page by adding performance.timeOrigin to its relative times, so lines from the
 * two processes can be set on one time line.
 */
#include "shell/paint_report.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorella::shell {
namespace {

// The script spells this name out in window.webkit.messageHandlers, so the two must change
// together; otherwise its posts find no handler.
constexpr const char* kHandler = "quorellaPaint";

// Runs at document start in the top frame. Posts "<kind> <ms>" for the first paint, then
// "time <step> <ms>" for the steps around it.
constexpr const char* kScript = R"JS((() => {
  const post = (text) => window.webkit.messageHandlers.quorellaPaint.postMessage(text);
  const at = (t) => (performance.timeOrigin + t).toFixed(1);
  let sent = false;
  const steps = (paintedAt, paintedText) => {
    post("time navigation-start " + performance.timeOrigin.toFixed(1));
    const nav = performance.getEntriesByType("navigation")[0];
    if (nav && nav.responseEnd > 0) post("time document " + at(nav.responseEnd));
    const before = performance.getEntriesByType("resource").filter((r) => r.responseEnd > 0 && r.responseEnd <= paintedAt);
    if (before.length) post("time subresources " + at(Math.max(...before.map((r) => r.responseEnd))));
    const loaded = () => {
      const n = performance.getEntriesByType("navigation")[0];
      if (n && n.domContentLoadedEventEnd > 0) post("time dom-content-loaded " + at(n.domContentLoadedEventEnd));
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => setTimeout(loaded, 0), { once: true });
    else loaded();
    const text = () => (document.body ? document.body.innerText.trim() : "");
    const observer = new MutationObserver(() => {
      if (text() !== "" && text() !== paintedText) {
        observer.disconnect();
        post("time next-screen " + (performance.timeOrigin + performance.now()).toFixed(1));
      }
    });
    observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  };
  const send = (kind, ms) => {
    if (sent) return;
    sent = true;
    post(kind + " " + ms.toFixed(1));
    steps(ms - performance.timeOrigin, document.body ? document.body.innerText.trim() : "");
  };
  const types = (window.PerformanceObserver && PerformanceObserver.supportedEntryTypes) || [];
  if (types.includes("paint")) {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.name === "first-contentful-paint") send(e.name, performance.timeOrigin + e.startTime);
      }
    }).observe({ type: "paint", buffered: true });
    return;
  }
  // No Paint Timing: the second frame after the body first holds something visible.
  const shown = () => document.body && (document.body.innerText.trim() !== "" ||
    document.body.querySelector("img, svg, canvas, video") !== null);
  const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => send("frame", Date.now())));
  const watch = () => {
    if (shown()) return frames();
    const observer = new MutationObserver(() => {
      if (shown()) {
        observer.disconnect();
        frames();
      }
    });
    observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch, { once: true });
  else watch();
})();)JS";

// Tells the script's two kinds of line apart by their first word. A message that is not a string
// is dropped.
void on_paint_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  std::string_view line(text);
  // The benchmark reads this while the application runs: out at once, whatever stdout is.
  if (line.starts_with("time ")) {
    // Skips the five characters of "time ", so "time document 1500.0" comes out as "quorella-time
    // document 1500.0".
    std::fprintf(stdout, "quorella-time %s\n", text + 5);
  } else {
    std::fprintf(stdout, "quorella-paint %s\n", text);
  }
  std::fflush(stdout);
}

}  // namespace

bool paint_report_requested() {
  const char* value = std::getenv("QUORELLA_REPORT_PAINT");
  // Only the exact value "1" counts; unset, empty, "10" and "true" all leave the report off.
  return value && value[0] == '1' && value[1] == '\0';
}

// Has the signature that apply_page_engine_options() takes as its filter; true there means the
// option is not set.
bool bench_keeps_default(std::string_view name) {
  if (!paint_report_requested()) return false;
  const char* kept = std::getenv("QUORELLA_WEB_DEFAULTS");
  if (!kept) return false;
  std::string_view list(kept);
  if (list == "all") return true;
  // Compares whole entries, so spaces count and a part of a name does not match. For
  // "jit,gpu-painting" and the name "gpu-painting", the first pass compares "jit" and removes four
  // characters; the second finds no comma, and substr() up to npos gives the rest, which matches.
  while (!list.empty()) {
    auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void report_time(std::string_view step, std::string_view detail) {
  if (!paint_report_requested()) return;
  // The views need not end in a null character, hence the explicit lengths. g_get_real_time()
  // counts microseconds: 1500250 prints as 1500.2 or 1500.3 milliseconds, with one decimal like
  // the script's own times.
  std::fprintf(stdout, "quorella-time %.*s %.1f%s%.*s\n", static_cast<int>(step.size()), step.data(),
               static_cast<double>(g_get_real_time()) / 1000.0, detail.empty() ? "" : " ",
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stdout);
}

void enable_paint_report(WebKitUserContentManager* content) {
  // The signal's detail is the handler's name, so messages for other handlers do not arrive here.
  // Connecting before registering leaves no moment in which a message could come in unheard.
  g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(),
                   G_CALLBACK(on_paint_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager keeps its own reference to the script, so the local one can be released on return.
  webkit_user_content_manager_add_script(content, script);
}

}  // namespace quorella::shell
