/*
 * Stores a pending sign-in as a row in flow_states and later trades its auth code for the user
 * behind it. create_flow writes the row; redeem_flow takes it out against the PKCE verifier, while
 * password_form_flow asks for no verifier but accepts one auth method only. Both readers do their
 * lookup and delete inside one transaction, so that a code cannot be used up twice.
 */
#include "auth/flows.hpp"

#include <algorithm>

#include "core/crypto.hpp"

namespace quorella_local {

namespace {
std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

bool valid_challenge_method(const std::string& method) {
  const std::string m = lower(method);
  return m == "s256" || m == "plain";
}

std::string create_flow(Ctx& ctx, const std::string& user_id, const std::string& challenge,
                        const std::string& method, const std::string& auth_method) {
  const std::string code = uuid_v4();
  // The method is stored in lower case because redeem_flow compares it with "plain" exactly.
  ctx.db.exec(
      "INSERT INTO flow_states (auth_code, user_id, code_challenge, code_challenge_method, "
      "auth_method, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      {code, user_id, challenge, lower(method), auth_method, ctx.clock.now_ms()});
  return code;
}

std::expected<RedeemedFlow, FlowError> redeem_flow(Ctx& ctx, const std::string& auth_code,
                                                  const std::string& verifier) {
  Db::Tx tx(ctx.db);
  bool found = false;
  std::string user_id, challenge, method, auth_method;
  int64_t created = 0;
  ctx.db.exec(
      "SELECT user_id, code_challenge, code_challenge_method, auth_method, created_at FROM "
      "flow_states WHERE auth_code = ?",
      {auth_code}, [&](const Row& r) {
        found = true;
        user_id = r.text(0);
        challenge = r.text(1);
        method = r.text(2);
        auth_method = r.text(3);
        created = r.i64(4);
      });
  if (!found) return std::unexpected(FlowError::not_found);
  // With flow_ttl_s at 300, a code is still good at an age of 300,000 ms and expired at 300,001.
  // The delete is committed before the error return, so the stale row is gone.
  if (ctx.clock.now_ms() - created > ctx.cfg.flow_ttl_s * 1000) {
    ctx.db.exec("DELETE FROM flow_states WHERE auth_code = ?", {auth_code});
    tx.commit();
    return std::unexpected(FlowError::expired);
  }
  // Any stored method other than "plain", the empty one included, is treated as S256.
  const std::string computed = method == "plain" ? verifier : base64url_encode(sha256(verifier));
  // A wrong verifier leaves the row in place, so the right one can still redeem the code until it
  // expires.
  if (verifier.empty() || challenge.empty() || !constant_time_equal(computed, challenge))
    return std::unexpected(FlowError::bad_verifier);
  ctx.db.exec("DELETE FROM flow_states WHERE auth_code = ?", {auth_code});
  tx.commit();
  return RedeemedFlow{user_id, auth_method == kPasswordFormRecovery ? "recovery" : auth_method};
}

std::expected<std::string, FlowError> password_form_flow(Ctx& ctx, const std::string& auth_code,
                                                        bool consume) {
  Db::Tx tx(ctx.db);
  std::string user_id;
  int64_t created = 0;
  ctx.db.exec("SELECT user_id, created_at FROM flow_states WHERE auth_code = ? AND auth_method = ?",
              {auth_code, std::string(kPasswordFormRecovery)}, [&](const Row& r) {
                user_id = r.text(0);
                created = r.i64(1);
              });
  if (user_id.empty()) return std::unexpected(FlowError::not_found);
  // The web form gets longer than the app's exchange: a person reads the mail, then types.
  if (ctx.clock.now_ms() - created > std::max<int64_t>(ctx.cfg.flow_ttl_s, 3600) * 1000)
    return std::unexpected(FlowError::expired);
  // Without consume the row stays, so a page can check the code first and use it up later.
  if (consume) ctx.db.exec("DELETE FROM flow_states WHERE auth_code = ?", {auth_code});
  tx.commit();
  return user_id;
}

}  // namespace quorella_local
