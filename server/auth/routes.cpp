/*
 * Serves the auth API under /auth/v1: sign-up, the three token grants, mailed links, the user
 * record and logout. A request passes the API key check where the route has one, then a handler
 * validates its input, calls the user, token, flow and guard functions, and writes one JSON answer
 * or redirect. A mailed link joins two requests: send_link stores a hashed token, and
 * handle_verify uses it up and turns it into a flow code or a session. Refusals go through
 * auth_error, except for the API key, which has its own answer shape.
 */
#include "auth/routes.hpp"

#include <cmath>
#include <map>
#include <mutex>

#include "auth/errors.hpp"
#include "auth/flows.hpp"
#include "auth/guards.hpp"
#include "auth/mail.hpp"
#include "auth/redirects.hpp"
#include "auth/tokens.hpp"
#include "auth/users.hpp"
#include "core/crypto.hpp"

namespace quorella_local {

namespace {
using OJ = nlohmann::ordered_json;
using nlohmann::json;
constexpr size_t kMinPassword = 6;

// A missing member and one that is not a string both read as empty, so callers need one emptiness
// check for both. contains must come first, because operator[] on a const object requires the key
// to exist.
std::string str_member(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

void bad_json(httplib::Response& res) {
  auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
}

// Seconds still to wait before another mail of this kind may go out; 0 when allowed.
int64_t mail_wait_s(const Ctx& ctx, const std::optional<int64_t>& last_sent_ms) {
  if (!last_sent_ms) return 0;
  // With mail_interval_s at 60, a mail sent at 10,000 ms and a clock at 30,500 ms leave 39,500 ms,
  // which is rounded up to 40 s. Rounding down would invite a retry that is still too early.
  const int64_t left_ms = *last_sent_ms + ctx.cfg.mail_interval_s * 1000 - ctx.clock.now_ms();
  return left_ms <= 0 ? 0 : (left_ms + 999) / 1000;
}

void rate_limited_mail(httplib::Response& res, int64_t wait_s) {
  auth_error(res, 429, "over_email_send_rate_limit",
             "For security purposes, you can only request this after " + std::to_string(wait_s) +
                 " seconds.");
}

// Creates a one-time e-mail link token and mails the link.
void send_link(Ctx& ctx, const User& user, const std::string& type, const std::string& redirect,
               const std::string& challenge, const std::string& method) {
  // The plain token exists only in the link; the table gets its SHA-256, so a copy of the database
  // does not yield working links.
  const std::string token = random_token(32);
  // An absent challenge or method is stored as NULL, not as an empty string. handle_verify reads
  // them as optionals and takes the implicit branch when one is missing.
  ctx.db.exec(
      "INSERT INTO email_tokens (token_hash, user_id, type, redirect_to, code_challenge, "
      "code_challenge_method, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {sha256_hex(token), user.id, type, redirect, challenge.empty() ? DbValue{nullptr} : DbValue{challenge},
       method.empty() ? DbValue{nullptr} : DbValue{method}, ctx.clock.now_ms()});
  // The redirect in the link serves only for the error page of a link that failed. For a good
  // token handle_verify uses the stored copy, so editing the link does not change where a session
  // or code goes.
  std::string link = ctx.auth_base() + "/verify?token=" + url_encode(token) + "&type=" + type +
                     "&redirect_to=" + url_encode(redirect);
  const char* subject =
      type == "signup" ? "Confirma tu cuenta de Quorella" : "Restablece tu contraseña de Quorella";
  deliver_mail(ctx, Mail{user.email, type, subject, link});
  // The time sent is kept on the user row. handle_signup reads confirmation_sent_at back through
  // mail_wait_s when the same address signs up again.
  set_user_field(ctx.db, user.id, type == "signup" ? "confirmation_sent_at" : "recovery_sent_at",
                 ctx.clock.now_ms(), ctx.clock.now_ms());
}

// The PKCE challenge of a request body; empty when the flow is implicit. False when malformed.
bool read_challenge(const json& body, std::string& challenge, std::string& method) {
  challenge = str_member(body, "code_challenge");
  method = str_member(body, "code_challenge_method");
  // Both absent means implicit flow; one without the other is malformed.
  if (challenge.empty() && method.empty()) return true;
  // The lower bound fits S256: a 32-byte digest in unpadded base64url is exactly 43 characters. A
  // plain challenge is the verifier itself and may be longer, up to 128.
  return !challenge.empty() && valid_challenge_method(method) && challenge.size() >= 43 &&
         challenge.size() <= 128;
}

// Stands in for the real record when a confirmed address signs up again, so the answer does not
// say that the account exists. Nothing is stored, and the id is a fresh UUID, so no detail of the
// real account gets out.
OJ fake_user(Ctx& ctx, const std::string& email) {
  const std::string now = iso_time(ctx.clock.now_ms());
  OJ u;
  u["id"] = uuid_v4();
  u["aud"] = "authenticated";
  u["role"] = "";
  u["email"] = email;
  u["phone"] = "";
  u["confirmation_sent_at"] = now;
  u["app_metadata"] = OJ{{"provider", "email"}, {"providers", OJ::array({"email"})}};
  u["user_metadata"] = OJ::object();
  u["identities"] = OJ::array();
  u["created_at"] = now;
  u["updated_at"] = now;
  u["is_anonymous"] = false;
  return u;
}

void weak_password(httplib::Response& res) {
  // The extra member gives the reason in machine-readable form next to the message. The limit in
  // the text is written out, so it has to change together with kMinPassword.
  auth_error(res, 422, "weak_password", "Password should be at least 6 characters.",
             Json{{"weak_password", Json{{"reasons", Json::array({"length"})}}}});
}

void metadata_too_large(httplib::Response& res) {
  auth_error(res, 400, "validation_failed",
             "User metadata is too large (at most " + std::to_string(kMaxUserMetadataBytes) + " bytes as JSON)");
}

void handle_signup(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto body = parse_json(req);
  if (!body || !body->is_object()) return bad_json(res);
  const std::string email = normalize_email(str_member(*body, "email"));
  const std::string password = str_member(*body, "password");
  std::string challenge, method;
  if (!read_challenge(*body, challenge, method))
    return auth_error(res, 400, "validation_failed", "Invalid code challenge");
  if (email.empty())
    return auth_error(res, 400, "validation_failed",
                      "To signup, please provide your email");
  if (!valid_email(email))
    return auth_error(res, 400, "validation_failed",
                      "Unable to validate email address: invalid format");
  if (password.empty())
    return auth_error(res, 400, "validation_failed", "Signup requires a valid password");
  // size() counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
  if (password.size() < kMinPassword) return weak_password(res);
  // Metadata that is missing or not an object is taken as empty, not refused.
  json data = body->contains("data") && (*body)["data"].is_object() ? (*body)["data"] : json::object();
  if (!user_metadata_fits(data)) return metadata_too_large(res);
  const std::string redirect =
      allowed_redirect(ctx, req.has_param("redirect_to") ? req.get_param_value("redirect_to")
                                                         : ctx.cfg.site_url + "/auth/callback");

  auto existing = find_user_by_email(ctx.db, email);
  if (existing && (existing->email_confirmed_at || ctx.cfg.auto_confirm)) {
    if (ctx.cfg.auto_confirm)
      return auth_error(res, 422, "user_already_exists", "User already registered");
    return send_json(res, 200, fake_user(ctx, email));
  }
  // Hashed in every case, so that a repeat sign-up takes as long as a new one.
  const std::string hash = hash_password(password);
  // An empty hash is how hash_password reports failure here. It must not reach the table, where an
  // empty hash marks an account without a password.
  if (hash.empty()) return auth_error(res, 500, "unexpected_failure", "Could not hash password");
  if (existing) {
    // Signed up before but never confirmed. Whoever asks now has not shown that the address is
    // theirs: the account keeps its password and data, and the link goes out again to the
    // address, which alone can confirm it.
    if (int64_t wait = mail_wait_s(ctx, existing->confirmation_sent_at)) return rate_limited_mail(res, wait);
    send_link(ctx, *existing, "signup", redirect, challenge, method);
    // The mail is recorded twice for two readers: send_link sets the column that sign-up checks,
    // and this entry makes handle_resend wait as well.
    auth_guards(ctx).note_mail("signup", email, ctx.clock.now_ms());
    return send_json(res, 200, user_json(*find_user_by_id(ctx.db, existing->id)));
  }
  User user;
  try {
    // The last argument is the confirmation time: now when addresses are confirmed automatically,
    // otherwise none, which leaves the account unable to sign in with its password until a link is
    // opened.
    user = create_user(ctx, email, hash, "email", data,
                       ctx.cfg.auto_confirm ? std::optional<int64_t>(ctx.clock.now_ms()) : std::nullopt);
  } catch (const DbError&) {
    // Lost a race with a simultaneous sign-up of the same address.
    return auth_error(res, 422, "user_already_exists", "User already registered");
  }
  if (ctx.cfg.auto_confirm) return send_json(res, 200, start_session(ctx, user, "password"));
  send_link(ctx, user, "signup", redirect, challenge, method);
  auth_guards(ctx).note_mail("signup", email, ctx.clock.now_ms());
  // The row is read again because send_link has changed it since create_user returned.
  send_json(res, 200, user_json(*find_user_by_id(ctx.db, user.id)));
}

// Exchanges an address and password for a session. The limiter, the lookup and the verification
// all sit in check_password_signin, so failures here count together with those of its other
// callers.
void grant_password(Ctx& ctx, const json& body, httplib::Response& res) {
  const std::string email = normalize_email(str_member(body, "email"));
  const std::string password = str_member(body, "password");
  // A phone number alone gets past this check, but the lookup then runs with an empty address,
  // which matches no user.
  if (email.empty() && str_member(body, "phone").empty())
    return auth_error(res, 400, "validation_failed", "Only an email address or phone number should be provided on login.");
  const SigninOutcome out = check_password_signin(ctx, email, password);
  // Every result but ok returns from the switch, so the line after it can rely on out.user being
  // set. An unconfirmed address is named as such only after the right password was given.
  switch (out.result) {
    case SigninResult::rate_limited:
      return auth_error(res, 429, "over_request_rate_limit", "Request rate limit reached");
    case SigninResult::invalid_credentials:
      return auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
    case SigninResult::not_confirmed:
      return auth_error(res, 400, "email_not_confirmed", "Email not confirmed");
    case SigninResult::ok:
      break;
  }
  send_json(res, 200, start_session(ctx, *out.user, "password"));
}

void grant_refresh(Ctx& ctx, const json& body, httplib::Response& res) {
  const std::string token = str_member(body, "refresh_token");
  if (token.empty())
    return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  // refresh_session tells a token that was already used from one it does not know, and the two get
  // different codes, so a client can tell a replay from a lost session.
  auto session = refresh_session(ctx, token);
  if (!session) {
    if (session.error() == RefreshError::already_used)
      return auth_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  }
  send_json(res, 200, *session);
}

// Trades a code from the redirect, plus the verifier the client kept, for a session. The code is
// used up inside redeem_flow, before the session is made, so a failure after that point means
// starting the sign-in again.
void grant_pkce(Ctx& ctx, const json& body, httplib::Response& res) {
  const std::string code = str_member(body, "auth_code");
  const std::string verifier = str_member(body, "code_verifier");
  if (code.empty() || verifier.empty())
    return auth_error(res, 400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
  auto flow = redeem_flow(ctx, code, verifier);
  if (!flow) {
    // All three errors return, so past this block flow holds a value.
    switch (flow.error()) {
      case FlowError::not_found:
        return auth_error(res, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
      case FlowError::expired:
        return auth_error(res, 422, "flow_state_expired", "invalid flow state, flow state has expired");
      case FlowError::bad_verifier:
        return auth_error(res, 400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    }
  }
  // The account may have been removed between the redirect and this exchange.
  auto user = find_user_by_id(ctx.db, flow->user_id);
  if (!user) return auth_error(res, 404, "user_not_found", "User not found");
  // The method recorded with the flow goes into the session, so a sign-in by recovery link remains
  // marked "recovery".
  send_json(res, 200, start_session(ctx, *user, flow->auth_method));
}

// Answers for a request whose bearer token failed (GET/PUT /user, /logout).
void bearer_failed(httplib::Response& res, const BearerFailure& f) {
  // A missing token answers 401, asking the caller to authenticate. A token that was sent but does
  // not hold answers 403, with separate codes for a bad token and for a session that has ended.
  switch (f.kind) {
    case BearerError::missing:
      return auth_error(res, 401, "no_authorization", "This endpoint requires a valid Bearer token");
    case BearerError::bad_jwt:
      return auth_error(res, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + f.detail);
    case BearerError::session_not_found:
      return auth_error(res, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
  }
}

// Updates password and metadata of the signed-in user. New values are first built in hash and
// meta, and both are written at the end, once no check can refuse the request any more.
void handle_update_user(Ctx& ctx, const Principal& p, const httplib::Request& req, httplib::Response& res) {
  const auto body = parse_json(req);
  if (!body || !body->is_object()) return bad_json(res);
  auto user = find_user_by_id(ctx.db, p.user_id);
  if (!user) return auth_error(res, 404, "user_not_found", "User from sub claim in JWT does not exist");
  // Clients may send the unchanged address along with other fields, so only a different one is
  // refused. Both sides are compared in normalized form.
  if (body->contains("email") && normalize_email(str_member(*body, "email")) != user->email)
    return auth_error(res, 422, "validation_failed", "Changing the email address is not supported on this server");
  // Everything is checked before anything is written: a refused request changes nothing.
  std::optional<json> meta;
  if (body->contains("data")) {
    if (!(*body)["data"].is_object()) return auth_error(res, 400, "validation_failed", "data must be an object");
    // The request is merged into the stored metadata, with null meaning removal: {"a":1,"b":2}
    // updated with {"a":null,"c":3} becomes {"b":2,"c":3}. Merging is one level deep, so a nested
    // object is replaced whole.
    meta = user->user_metadata;
    for (auto& [k, v] : (*body)["data"].items()) {
      if (v.is_null()) meta->erase(k);
      else (*meta)[k] = v;
    }
    // Judged on the result, so that removing keys works even on metadata stored before the cap.
    if (!user_metadata_fits(*meta) && meta->dump().size() > user->user_metadata.dump().size())
      return metadata_too_large(res);
  }
  std::string hash;
  if (body->contains("password")) {
    // A password that is not a string reads as empty and is refused as too short.
    const std::string password = str_member(*body, "password");
    if (password.size() < kMinPassword) return weak_password(res);
    if (verify_password(user->password_hash, password))
      return auth_error(res, 422, "same_password", "New password should be different from the old password.");
    hash = hash_password(password);
    if (hash.empty()) return auth_error(res, 500, "unexpected_failure", "Could not hash password");
  }
  const int64_t now = ctx.clock.now_ms();
  // An empty hash here means that no new password was asked for, since a failed hashing has
  // already returned. In the same way meta is set only if data was sent.
  if (!hash.empty()) set_user_field(ctx.db, user->id, "password_hash", hash, now);
  if (meta) set_user_field(ctx.db, user->id, "user_metadata", meta->dump(), now);
  send_json(res, 200, user_json(*find_user_by_id(ctx.db, user->id)));
}

// Opens a mailed link. The token is used up first; then an invalid link goes back with an error, a
// password-form recovery gets a form code, a request with a challenge gets a PKCE code, and any
// other gets a session in the fragment.
void handle_verify(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string token = req.get_param_value("token");
  const std::string type = req.get_param_value("type");
  std::optional<std::string> user_id, redirect, challenge, method;
  int64_t created = 0;
  {
    // Lookup and delete share a transaction so that two clicks on the same link cannot both find
    // the token. The type is part of the lookup, so a sign-up token does not pass as a recovery
    // one.
    Db::Tx tx(ctx.db);
    ctx.db.exec(
        "SELECT user_id, redirect_to, code_challenge, code_challenge_method, created_at FROM "
        "email_tokens WHERE token_hash = ? AND type = ?",
        {sha256_hex(token), type}, [&](const Row& r) {
          user_id = r.text(0);
          redirect = r.text(1);
          challenge = r.opt_text(2);
          method = r.opt_text(3);
          created = r.i64(4);
        });
    // The token goes even when the link turns out to be expired below, so an expired link leaves
    // no row behind once it has been opened.
    if (user_id) ctx.db.exec("DELETE FROM email_tokens WHERE token_hash = ?", {sha256_hex(token)});
    tx.commit();
  }
  // Measured from when the mail was made. With email_link_ttl_s at 3600, a link is accepted up to
  // and including an age of 3,600,000 ms.
  const bool expired = user_id && ctx.clock.now_ms() - created > ctx.cfg.email_link_ttl_s * 1000;
  auto user = user_id && !expired ? find_user_by_id(ctx.db, *user_id) : std::nullopt;
  if (!user) {
    // Unknown, used and expired tokens, and a deleted user, all end in the same error. The stored
    // redirect may not be available here, so the one in the URL is used, after the allow-list has
    // checked it.
    std::string target = allowed_redirect(ctx, req.get_param_value("redirect_to"));
    target = add_query(target, "error", "access_denied");
    target = add_query(target, "error_code", "otp_expired");
    target = add_query(target, "error_description", "Email link is invalid or has expired");
    return res.set_redirect(target, 303);
  }
  const int64_t now = ctx.clock.now_ms();
  // Opening either kind of link shows control of the mailbox, so a recovery link confirms the
  // address too. A confirmation time already set is kept.
  if (!user->email_confirmed_at) set_user_field(ctx.db, user->id, "email_confirmed_at", now, now);
  const std::string auth_method = type == "recovery" ? "recovery" : "otp";
  if (type == "recovery" && is_password_form_redirect(ctx, *redirect)) {
    // The link leads to this site's new-password form: its code is good for that form (and, with
    // the verifier of the request's challenge, for the code exchange), never for anything else.
    const std::string code = create_flow(ctx, user->id, challenge.value_or(""), method.value_or(""),
                                         kPasswordFormRecovery);
    return res.set_redirect(add_query(*redirect, "code", code), 303);
  }
  // This comes after the password-form case, which must win even when a challenge is present. The
  // challenge is the one given when the mail was requested, so only the client that asked for it
  // can redeem the code.
  if (challenge && method) {
    const std::string code = create_flow(ctx, user->id, *challenge, *method, auth_method);
    return res.set_redirect(add_query(*redirect, "code", code), 303);
  }
  // Implicit flow: the session travels in the fragment.
  const auto s = start_session(ctx, *find_user_by_id(ctx.db, user->id), auth_method);
  std::string frag = "#access_token=" + s["access_token"].get<std::string>() +
                     "&expires_at=" + std::to_string(s["expires_at"].get<int64_t>()) +
                     "&expires_in=" + std::to_string(s["expires_in"].get<int64_t>()) +
                     "&refresh_token=" + s["refresh_token"].get<std::string>() +
                     "&token_type=bearer&type=" + type;
  res.set_redirect(*redirect + frag, 303);
}

// Sends a password recovery link. The request is paced before the lookup, and an unknown address
// gets the same empty 200 as a known one.
void handle_recover(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto body = parse_json(req);
  if (!body || !body->is_object()) return bad_json(res);
  const std::string email = normalize_email(str_member(*body, "email"));
  std::string challenge, method;
  if (!read_challenge(*body, challenge, method))
    return auth_error(res, 400, "validation_failed", "Invalid code challenge");
  if (email.empty()) return auth_error(res, 422, "validation_failed", "Password recovery requires an email");
  if (!valid_email(email))
    return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  // Paced per address whether or not an account has it: the answers tell nothing about which
  // addresses exist.
  if (int64_t wait = auth_guards(ctx).claim_mail("recovery", email, ctx.clock.now_ms(), ctx.cfg.mail_interval_s))
    return rate_limited_mail(res, wait);
  // claim_mail has already recorded the request by now, so a repeat within the interval gets 429
  // whether or not a mail went out.
  auto user = find_user_by_email(ctx.db, email);
  if (!user) return send_json(res, 200, Json::object());
  const std::string redirect = allowed_redirect(
      ctx, req.has_param("redirect_to") ? req.get_param_value("redirect_to") : ctx.cfg.site_url + "/auth/callback");
  send_link(ctx, *user, "recovery", redirect, challenge, method);
  send_json(res, 200, Json::object());
}

// POST /resend: the confirmation mail of a sign-up, again. Answers alike for unknown, confirmed
// and unconfirmed addresses, paced per address like the other mails.
void handle_resend(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto body = parse_json(req);
  if (!body || !body->is_object()) return bad_json(res);
  const std::string type = str_member(*body, "type");
  const std::string email = normalize_email(str_member(*body, "email"));
  const std::string phone = str_member(*body, "phone");
  // The four types are told apart from a misspelt one first, so a client learns of a wrong type
  // before anything about its address. The checks after this sort out which of email and phone was
  // given.
  if (type != "signup" && type != "email_change" && type != "sms" && type != "phone_change")
    return auth_error(res, 400, "validation_failed", "Missing one of these types: signup, email_change, sms, phone_change");
  if (email.empty() && type == "signup")
    return auth_error(res, 400, "validation_failed", "Type provided requires an email address");
  if (!email.empty() && !phone.empty())
    return auth_error(res, 400, "validation_failed", "Only an email address or phone number should be provided.");
  if (email.empty() && !phone.empty())
    return auth_error(res, 400, "phone_provider_disabled", "Phone logins are disabled");
  if (email.empty()) return auth_error(res, 400, "validation_failed", "Missing email address or phone number");
  if (!valid_email(email))
    return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  std::string challenge, method;
  if (!read_challenge(*body, challenge, method))
    return auth_error(res, 400, "validation_failed", "Invalid code challenge");
  // Address changes and phones are not offered here, so there is never one pending to resend.
  if (type != "signup") return send_json(res, 200, Json::object());
  // The "signup" key is the one handle_signup notes its mail under, so a resend straight after
  // signing up has to wait out the interval too.
  if (int64_t wait = auth_guards(ctx).claim_mail("signup", email, ctx.clock.now_ms(), ctx.cfg.mail_interval_s))
    return rate_limited_mail(res, wait);
  auto user = find_user_by_email(ctx.db, email);
  // Accounts made through the consent page have another provider and no sign-up to confirm. They
  // get the same empty answer as an unknown or confirmed address.
  if (!user || user->email_confirmed_at || user->provider != "email") return send_json(res, 200, Json::object());
  const std::string redirect = allowed_redirect(
      ctx, req.has_param("redirect_to") ? req.get_param_value("redirect_to") : ctx.cfg.site_url + "/auth/callback");
  send_link(ctx, *user, "signup", redirect, challenge, method);
  send_json(res, 200, Json::object());
}

void not_offered(const httplib::Request& req, httplib::Response& res) {
  auth_error(res, 404, "feature_disabled",
             "This operation is not supported by this server: " + req.method + " " + req.path);
}
}  // namespace

// On false the 401 answer is already written, so the caller must return without touching the
// response. The key may come as a header or, when the header is absent or empty, as a URL
// parameter.
bool require_apikey(const Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string key = req.get_header_value("apikey");
  if (key.empty()) key = req.get_param_value("apikey");
  if (key.empty()) {
    send_json(res, 401, Json{{"message", "No API key found in request"},
                             {"hint", "No `apikey` request header or url param was found."}});
    return false;
  }
  // The comparison takes no shortcut at the first wrong character, so its duration does not show
  // how much of a guessed key was right.
  if (!constant_time_equal(key, ctx.cfg.anon_key)) {
    send_json(res, 401, Json{{"message", "Invalid API key"},
                             {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
    return false;
  }
  return true;
}

// Registers the routes. The handlers keep a reference to ctx, so it must outlive the server.
void add_auth_routes(httplib::Server& server, Ctx& ctx) {
  // Makes the guards before the first request; later calls return this same instance.
  auth_guards(ctx);
  const std::string base = "/auth/v1";

  // Answers without an API key, so a plain probe can tell whether the server is up.
  server.Get(base + "/health", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, Json{{"version", "quorella-local"}, {"name", "GoTrue"},
                             {"description", "Local stand-in for the hosted auth service"}});
  });
  server.Get(base + "/settings", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!require_apikey(ctx, req, res)) return;
    send_json(res, 200, Json{{"external", Json{{"email", true}, {"google", true}, {"apple", true}, {"phone", false}}},
                             {"disable_signup", false},
                             {"mailer_autoconfirm", ctx.cfg.auto_confirm},
                             {"phone_autoconfirm", false},
                             {"sms_provider", ""},
                             {"saml_enabled", false}});
  });
  server.Post(base + "/signup", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (require_apikey(ctx, req, res)) handle_signup(ctx, req, res);
  });
  server.Post(base + "/token", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!require_apikey(ctx, req, res)) return;
    const auto body = parse_json(req);
    if (!body || !body->is_object()) return bad_json(res);
    // The grant type comes from the URL, while its values are in the JSON body. A body that is not
    // an object is therefore refused before the grant is looked at.
    const std::string grant = req.get_param_value("grant_type");
    if (grant == "password") return grant_password(ctx, *body, res);
    if (grant == "refresh_token") return grant_refresh(ctx, *body, res);
    if (grant == "pkce") return grant_pkce(ctx, *body, res);
    auth_error(res, 400, "validation_failed", "unsupported_grant_type");
  });
  // No API key is asked for: the link is opened from a mail in a browser, which sends no such
  // header. The one-time token does the proving.
  server.Get(base + "/verify", [&ctx](const httplib::Request& req, httplib::Response& res) {
    handle_verify(ctx, req, res);
  });
  server.Post(base + "/recover", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (require_apikey(ctx, req, res)) handle_recover(ctx, req, res);
  });
  server.Post(base + "/resend", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (require_apikey(ctx, req, res)) handle_resend(ctx, req, res);
  });
  server.Get(base + "/user", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!require_apikey(ctx, req, res)) return;
    auto p = check_access_token(ctx, bearer_token(req));
    if (!p) return bearer_failed(res, p.error());
    auto user = find_user_by_id(ctx.db, p->user_id);
    // A token can still verify after its account is gone, so the user is looked up on each
    // request.
    if (!user) return auth_error(res, 403, "user_not_found", "User from sub claim in JWT does not exist");
    send_json(res, 200, user_json(*user));
  });
  server.Put(base + "/user", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!require_apikey(ctx, req, res)) return;
    auto p = check_access_token(ctx, bearer_token(req));
    if (!p) return bearer_failed(res, p.error());
    handle_update_user(ctx, *p, req, res);
  });
  server.Post(base + "/logout", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!require_apikey(ctx, req, res)) return;
    auto p = check_access_token(ctx, bearer_token(req));
    if (!p) return bearer_failed(res, p.error());
    // Without a scope the logout is global. An unknown scope is refused before end_sessions runs,
    // so a typing error ends no session.
    std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    if (scope != "global" && scope != "local" && scope != "others")
      return auth_error(res, 400, "validation_failed", "Unsupported logout scope");
    end_sessions(ctx, p->user_id, p->session_id, scope);
    res.status = 204;
  });
  add_oauth_routes(server, ctx);
  // Every other auth route answers in the protocol's error shape instead of an empty 404, so the
  // client can say what happened.
  const std::string rest = base + "/.*";
  // These patterns also match the routes above. The server takes the first handler that fits in
  // order of registration, so they have to stay last, and a new route must be added before them.
  server.Get(rest, not_offered);
  server.Post(rest, not_offered);
  server.Put(rest, not_offered);
  server.Patch(rest, not_offered);
  server.Delete(rest, not_offered);
}

}  // namespace quorella_local
