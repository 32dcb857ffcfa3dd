/*
 * Escapes text for HTML and wraps page bodies in one shared frame. The frame escapes the title but
 * inserts the body as it is, so callers must escape any plain text they put into a body.
 */
#include "pages/html.hpp"

namespace quorella_local {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      // The input is read once and the output never again, so added ampersands are not escaped
      // twice: "a<b" gives "a&lt;b".
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // The bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
      default: out += c;
    }
  }
  return out;
}

std::string html_page(std::string_view title, std::string_view body) {
  std::string out =
      "<!doctype html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  // Callers pass the title raw; one escaped beforehand would show its entities as text.
  out += html_escape(title);
  // The styles stand in the page itself because the policy set by send_page allows inline styles
  // but no style sheet files.
  out += " · Quorella</title><style>"
         "body{font-family:system-ui,sans-serif;background:#faf8f5;color:#1c1917;margin:0}"
         "main{max-width:760px;margin:0 auto;padding:32px 20px}"
         "header{display:flex;justify-content:space-between;align-items:center;padding:12px 20px;"
         "border-bottom:1px solid #e7e5e4;background:#fff}"
         "a{color:#6d28d9}label{display:block;margin:12px 0 4px;font-weight:600}"
         "input,textarea{width:100%;box-sizing:border-box;padding:8px;border:1px solid #d6d3d1;"
         "border-radius:6px;font:inherit}textarea{min-height:320px;font-family:ui-monospace,monospace}"
         "button{margin-top:16px;padding:8px 18px;border:0;border-radius:6px;background:#6d28d9;"
         "color:#fff;font:inherit;cursor:pointer}.error{color:#b91c1c;background:#fef2f2;"
         "padding:8px 12px;border-radius:6px}.ok{color:#166534;background:#f0fdf4;padding:8px 12px;"
         "border-radius:6px}ul.actas{list-style:none;padding:0}ul.actas li{padding:10px 0;"
         "border-bottom:1px solid #e7e5e4}.muted{color:#78716c;font-size:.9em}"
         "article{background:#fff;padding:20px;border-radius:8px;border:1px solid #e7e5e4}"
         "</style></head><body><header><strong>Quorella</strong>"
         "<nav><a href=\"/dashboard\">Mis actas</a></nav></header><main>";
  out += body;
  out += "</main></body></html>\n";
  return out;
}

}  // namespace quorella_local
