// Sessions, access tokens (HS256 JWT with the hosted server's claim names), refresh-token
// rotation, and checking the bearer token of a request.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/users.hpp"
#include "core/context.hpp"

namespace quorella_local {

// Starts a session for `user` (amr method "password", "pkce", "oauth", "otp", "recovery") and
// returns the session object: access_token, token_type, expires_in, expires_at, refresh_token, user.
nlohmann::ordered_json start_session(Ctx& ctx, const User& user, const std::string& method);

enum class RefreshError { not_found, already_used };
// Rotates a refresh token: the old one is revoked, a new session object is returned. A rotated
// token presented again within 10 s gets the session with its current refresh token (a retried
// or doubled refresh); later reuse revokes the whole session (reuse detection).
std::expected<nlohmann::ordered_json, RefreshError> refresh_session(Ctx& ctx,
                                                                   const std::string& token);

// Ends one session (scope "local") or all of the user's sessions ("global"), or the others.
void end_sessions(Ctx& ctx, const std::string& user_id, const std::string& session_id,
                  const std::string& scope);

struct Principal {
  std::string user_id;
  std::string session_id;
  std::string email;
};

enum class BearerError { missing, bad_jwt, session_not_found };
struct BearerFailure {
  BearerError kind;
  std::string detail;
};
// Checks an access token: signature, expiry, audience, and that its session still exists.
std::expected<Principal, BearerFailure> check_access_token(Ctx& ctx, const std::string& token);

}  // namespace quorella_local
