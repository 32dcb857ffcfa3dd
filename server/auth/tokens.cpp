#include "auth/tokens.hpp"

#include "core/crypto.hpp"
#include "core/jwt.hpp"

namespace quorella_local {

namespace {
using OJ = nlohmann::ordered_json;

std::string new_refresh_token(Ctx& ctx, const std::string& session_id) {
  const std::string token = random_token(24);
  ctx.db.exec("INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)",
              {sha256_hex(token), session_id, ctx.clock.now_ms()});
  return token;
}

OJ session_object(Ctx& ctx, const User& user, const std::string& session_id,
                  const std::string& method, int64_t method_at_s, const std::string& refresh) {
  const int64_t now = ctx.clock.now_s();
  const int64_t exp = now + ctx.cfg.access_ttl_s;
  OJ claims;
  claims["iss"] = ctx.auth_base();
  claims["sub"] = user.id;
  claims["aud"] = "authenticated";
  claims["exp"] = exp;
  claims["iat"] = now;
  claims["email"] = user.email;
  claims["phone"] = "";
  claims["app_metadata"] = OJ{{"provider", user.provider}, {"providers", OJ::array({user.provider})}};
  claims["user_metadata"] = user_json(user)["user_metadata"];
  claims["role"] = "authenticated";
  claims["aal"] = "aal1";
  claims["amr"] = OJ::array({OJ{{"method", method}, {"timestamp", method_at_s}}});
  claims["session_id"] = session_id;
  claims["is_anonymous"] = false;
  OJ s;
  s["access_token"] = jwt_sign(claims, ctx.jwt_secret);
  s["token_type"] = "bearer";
  s["expires_in"] = ctx.cfg.access_ttl_s;
  s["expires_at"] = exp;
  s["refresh_token"] = refresh;
  s["user"] = user_json(user);
  return s;
}
}  // namespace

OJ start_session(Ctx& ctx, const User& user_in, const std::string& method) {
  const int64_t now_ms = ctx.clock.now_ms();
  const std::string session_id = uuid_v4();
  User user = user_in;
  std::string refresh;
  {
    Db::Tx tx(ctx.db);
    ctx.db.exec("INSERT INTO sessions (id, user_id, amr, created_at) VALUES (?, ?, ?, ?)",
                {session_id, user.id, method + ":" + std::to_string(now_ms / 1000), now_ms});
    set_user_field(ctx.db, user.id, "last_sign_in_at", now_ms, now_ms);
    refresh = new_refresh_token(ctx, session_id);
    tx.commit();
  }
  user.last_sign_in_at = now_ms;
  user.updated_at = now_ms;
  return session_object(ctx, user, session_id, method, now_ms / 1000, refresh);
}

std::expected<OJ, RefreshError> refresh_session(Ctx& ctx, const std::string& token) {
  Db::Tx tx(ctx.db);
  std::optional<std::string> session_id;
  bool revoked = false;
  ctx.db.exec("SELECT session_id, revoked FROM refresh_tokens WHERE token_hash = ?",
              {sha256_hex(token)}, [&](const Row& r) {
                session_id = r.text(0);
                revoked = r.i64(1) != 0;
              });
  if (!session_id) return std::unexpected(RefreshError::not_found);
  if (revoked) {
    ctx.db.exec("DELETE FROM sessions WHERE id = ?", {*session_id});
    tx.commit();
    return std::unexpected(RefreshError::already_used);
  }
  std::string user_id, amr;
  ctx.db.exec("SELECT user_id, amr FROM sessions WHERE id = ?", {*session_id},
              [&](const Row& r) {
                user_id = r.text(0);
                amr = r.text(1);
              });
  auto user = user_id.empty() ? std::nullopt : find_user_by_id(ctx.db, user_id);
  if (!user) return std::unexpected(RefreshError::not_found);
  ctx.db.exec("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?", {sha256_hex(token)});
  const std::string next = new_refresh_token(ctx, *session_id);
  tx.commit();
  const size_t colon = amr.find(':');
  const std::string method = amr.substr(0, colon);
  const int64_t at = colon == std::string::npos ? 0 : std::stoll(amr.substr(colon + 1));
  return session_object(ctx, *user, *session_id, method, at, next);
}

void end_sessions(Ctx& ctx, const std::string& user_id, const std::string& session_id,
                  const std::string& scope) {
  if (scope == "local")
    ctx.db.exec("DELETE FROM sessions WHERE id = ?", {session_id});
  else if (scope == "others")
    ctx.db.exec("DELETE FROM sessions WHERE user_id = ? AND id <> ?", {user_id, session_id});
  else
    ctx.db.exec("DELETE FROM sessions WHERE user_id = ?", {user_id});
}

std::expected<Principal, BearerFailure> check_access_token(Ctx& ctx, const std::string& token) {
  if (token.empty()) return std::unexpected(BearerFailure{BearerError::missing, ""});
  auto claims = jwt_verify(token, ctx.jwt_secret, ctx.clock.now_s());
  if (!claims) return std::unexpected(BearerFailure{BearerError::bad_jwt, claims.error()});
  const auto& c = *claims;
  if (!c.contains("sub") || !c["sub"].is_string() || !c.contains("session_id") ||
      !c["session_id"].is_string() || c.value("aud", "") != "authenticated" ||
      c.value("role", "") != "authenticated")
    return std::unexpected(BearerFailure{BearerError::bad_jwt, "token is not a user token"});
  Principal p{c["sub"].get<std::string>(), c["session_id"].get<std::string>(),
              c.value("email", "")};
  bool found = false;
  ctx.db.exec("SELECT 1 FROM sessions WHERE id = ? AND user_id = ?", {p.session_id, p.user_id},
              [&](const Row&) { found = true; });
  if (!found) return std::unexpected(BearerFailure{BearerError::session_not_found, ""});
  return p;
}

}  // namespace quorella_local
