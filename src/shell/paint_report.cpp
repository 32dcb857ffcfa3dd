#include "shell/paint_report.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorella::shell {
namespace {

constexpr const char* kHandler = "quorellaPaint";

// Runs at document start in the top frame. Posts "<kind> <ms>" once.
constexpr const char* kScript = R"JS((() => {
  let sent = false;
  const send = (kind, ms) => {
    if (sent) return;
    sent = true;
    window.webkit.messageHandlers.quorellaPaint.postMessage(kind + " " + ms.toFixed(1));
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

void on_paint_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  // The benchmark reads this while the application runs: out at once, whatever stdout is.
  std::fprintf(stdout, "quorella-paint %s\n", text);
  std::fflush(stdout);
}

}  // namespace

bool paint_report_requested() {
  const char* value = std::getenv("QUORELLA_REPORT_PAINT");
  return value && value[0] == '1' && value[1] == '\0';
}

void enable_paint_report(WebKitUserContentManager* content) {
  g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(),
                   G_CALLBACK(on_paint_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
}

}  // namespace quorella::shell
