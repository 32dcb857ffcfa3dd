// Browser sessions of the web pages: an HttpOnly, SameSite=Lax cookie naming a server-side
// session (only its hash is stored) that carries the user and a CSRF token for forms.
#pragma once
#include <httplib.h>

#include <optional>
#include <string>

#include "core/context.hpp"

namespace quorella_local {

struct WebSession {
  std::string user_id;
  std::string csrf;
};

inline constexpr const char* kSessionCookie = "ql_session";
inline constexpr int64_t kWebSessionTtlS = 7 * 24 * 3600;

// Starts a session and sets its cookie on the response.
void begin_web_session(Ctx& ctx, const std::string& user_id, httplib::Response& res);
std::optional<WebSession> current_web_session(Ctx& ctx, const httplib::Request& req);
void end_web_session(Ctx& ctx, const httplib::Request& req, httplib::Response& res);
// A POST from a page of another origin (when the browser says so) is refused.
bool same_origin_post(const Ctx& ctx, const httplib::Request& req);

}  // namespace quorella_local
