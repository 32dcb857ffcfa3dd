#include "auth/tokens.hpp"

#include "core/crypto.hpp"
#include "core/jwt.hpp"

namespace quorella_local {

namespace {
using OJ = nlohmann::ordered_json;

// How long a rotated refresh token may still be presented: a client that lost the answer of a
// refresh, or two refreshes sent at once, get the session's current token instead of being signed
// out. Later reuse is taken as theft and ends the session.
constexpr int64_t kRefreshReuseIntervalMs = 10 * 1000;
// Rotations followed at most when a reused token's successors were rotated in turn.
constexpr int kMaxRotationChain = 16;

void store_refresh_token(Ctx& ctx, const std::string& session_id, const std::string& token) {
  ctx.db.exec("INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)",
              {sha256_hex(token), session_id, ctx.clock.now_ms()});
}

// The token that replaces `parent` at rotation. It is derived from the parent with the server's
// key, so that a repeat of the parent within the reuse interval can be answered with the same
// current token while the database keeps only hashes.
std::string successor_token(const Ctx& ctx, const std::string& parent) {
  return base64url_encode(hmac_sha256(ctx.jwt_secret, "refresh-rotation:" + parent).substr(0, 24));
}

struct StoredToken {
  std::string session_id;
  int64_t revoked_at = 0;  // 0 = active; the time of rotation in ms (1 in older databases)
};

std::optional<StoredToken> find_token(Ctx& ctx, const std::string& token) {
  std::optional<StoredToken> out;
  ctx.db.exec("SELECT session_id, revoked FROM refresh_tokens WHERE token_hash = ?", {sha256_hex(token)},
              [&](const Row& r) { out = StoredToken{r.text(0), r.i64(1)}; });
  return out;
}

// User metadata for the access token. Metadata stored before its size was capped could make the
// token too large to send; then only the standard keys travel and the account stays usable.
OJ token_metadata(const User& user) {
  OJ meta = user_json(user)["user_metadata"];
  if (user_metadata_fits(user.user_metadata)) return meta;
  OJ small = OJ::object();
  for (const char* k : {"email", "email_verified", "phone_verified", "sub"})
    if (meta.contains(k)) small[k] = meta[k];
  return small;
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
  claims["user_metadata"] = token_metadata(user);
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
    refresh = random_token(24);
    store_refresh_token(ctx, session_id, refresh);
    tx.commit();
  }
  user.last_sign_in_at = now_ms;
  user.updated_at = now_ms;
  return session_object(ctx, user, session_id, method, now_ms / 1000, refresh);
}

std::expected<OJ, RefreshError> refresh_session(Ctx& ctx, const std::string& token) {
  Db::Tx tx(ctx.db);
  const auto presented = find_token(ctx, token);
  if (!presented) return std::unexpected(RefreshError::not_found);
  const int64_t now = ctx.clock.now_ms();
  std::string current;  // the session's active token after this request
  if (presented->revoked_at == 0) {
    ctx.db.exec("UPDATE refresh_tokens SET revoked = ? WHERE token_hash = ?", {now, sha256_hex(token)});
    current = successor_token(ctx, token);
    store_refresh_token(ctx, presented->session_id, current);
  } else {
    if (now - presented->revoked_at > kRefreshReuseIntervalMs) {
      ctx.db.exec("DELETE FROM sessions WHERE id = ?", {presented->session_id});
      tx.commit();
      return std::unexpected(RefreshError::already_used);
    }
    // Within the interval: answer with the token that is current now, following rotations.
    std::string t = token;
    for (int i = 0; i < kMaxRotationChain && current.empty(); ++i) {
      t = successor_token(ctx, t);
      const auto next = find_token(ctx, t);
      if (!next || next->session_id != presented->session_id) break;
      if (next->revoked_at == 0) current = t;
    }
    if (current.empty()) return std::unexpected(RefreshError::not_found);
  }
  std::string user_id, amr;
  ctx.db.exec("SELECT user_id, amr FROM sessions WHERE id = ?", {presented->session_id},
              [&](const Row& r) {
                user_id = r.text(0);
                amr = r.text(1);
              });
  auto user = user_id.empty() ? std::nullopt : find_user_by_id(ctx.db, user_id);
  if (!user) return std::unexpected(RefreshError::not_found);
  tx.commit();
  const size_t colon = amr.find(':');
  const std::string method = amr.substr(0, colon);
  const int64_t at = colon == std::string::npos ? 0 : std::stoll(amr.substr(colon + 1));
  return session_object(ctx, *user, presented->session_id, method, at, current);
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
