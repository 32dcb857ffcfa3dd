// Sending a server-rendered page with the pages' security headers.
#pragma once
#include <httplib.h>

#include <string>

#include "pages/html.hpp"

namespace quorella_local {

inline void send_page(httplib::Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; "
                 "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  // E-mail landing pages carry one-time codes in their address: never pass it on.
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_content(html_page(title, body), "text/html; charset=utf-8");
}

inline std::string hidden_input(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + html_escape(name) + "\" value=\"" + html_escape(value) + "\">";
}

void add_account_pages(httplib::Server& server, Ctx& ctx);

}  // namespace quorella_local
