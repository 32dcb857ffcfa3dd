/*
 * Ties a browser to a user through a random token that is looked up by its SHA-256 digest.
 * Starting a session inserts the row and sends the cookie, later requests hash the cookie's token
 * to find an unexpired row, and ending deletes the row and expires the cookie. Old rows are swept
 * only when a session starts, so the lookup tests the expiry itself.
 */
#include "pages/web_session.hpp"

#include "core/crypto.hpp"

namespace quorella_local {

namespace {
// From "a=1; ql_session=abc" the part after ';' loses its leading space and yields "abc". The
// first match wins; an absent cookie and an empty value both give "".
std::string cookie_value(const httplib::Request& req, const std::string& name) {
  const std::string all = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string part = all.substr(pos, end - pos);
    const size_t b = part.find_first_not_of(' ');
    part = b == std::string::npos ? "" : part.substr(b);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}
}  // namespace

void begin_web_session(Ctx& ctx, const std::string& user_id, httplib::Response& res) {
  const std::string token = random_token(32);
  const int64_t now = ctx.clock.now_ms();
  ctx.db.exec("DELETE FROM web_sessions WHERE expires_at < ?", {now});
  // The row expires in milliseconds, 604800 * 1000 after now, while Max-Age below takes the same
  // week in seconds.
  ctx.db.exec("INSERT INTO web_sessions (token_hash, user_id, csrf, expires_at) VALUES (?, ?, ?, ?)",
              {sha256_hex(token), user_id, random_token(24), now + kWebSessionTtlS * 1000});
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token +
                                   "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(kWebSessionTtlS));
}

std::optional<WebSession> current_web_session(Ctx& ctx, const httplib::Request& req) {
  const std::string token = cookie_value(req, kSessionCookie);
  if (token.empty()) return std::nullopt;
  std::optional<WebSession> out;
  ctx.db.exec("SELECT user_id, csrf FROM web_sessions WHERE token_hash = ? AND expires_at > ?",
              {sha256_hex(token), ctx.clock.now_ms()},
              [&](const Row& r) { out = WebSession{r.text(0), r.text(1)}; });
  return out;
}

void end_web_session(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string token = cookie_value(req, kSessionCookie);
  if (!token.empty()) ctx.db.exec("DELETE FROM web_sessions WHERE token_hash = ?", {sha256_hex(token)});
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

bool same_origin_post(const Ctx& ctx, const httplib::Request& req) {
  const std::string origin = req.get_header_value("Origin");
  // The comparison is exact, so site_url must have the form of an Origin header: no path and no
  // trailing slash.
  return origin.empty() || origin == ctx.cfg.site_url;
}

}  // namespace quorella_local
