/*
 * Holds recent sign-in failures and mail requests in memory, keyed by address, and decides from
 * them whether another try is allowed. check_password_signin ties the sign-in half together: block
 * check, one password verification, then a failure recorded or the record cleared. One mutex
 * covers both tables, and callers pass in the time, so a test clock can drive the windows. A
 * restart begins with empty tables.
 */
#include "auth/guards.hpp"

#include <algorithm>

#include "core/crypto.hpp"

namespace quorella_local {

namespace {
constexpr int64_t kSigninWindowMs = 5 * 60 * 1000;

// A real Argon2id hash of a random password, so that checking a password for an address without
// one costs what checking a real account's does.
const std::string& dummy_hash() {
  // Hashed once, on first use; initialising a local static is thread-safe, and later calls reuse
  // the value.
  static const std::string hash = hash_password(random_token(24));
  return hash;
}
}  // namespace

bool AuthGuards::signin_blocked(const std::string& email, int64_t now_ms, int allowed) {
  std::lock_guard lock(mu_);
  auto it = fails_.find(email);
  if (it == fails_.end()) return false;
  // Failures age out one by one, so the block lifts once fewer than `allowed` are left in the
  // window. An address with none left loses its map entry.
  std::erase_if(it->second, [&](int64_t t) { return now_ms - t > kSigninWindowMs; });
  if (it->second.empty()) {
    fails_.erase(it);
    return false;
  }
  return static_cast<int>(it->second.size()) >= allowed;
}

void AuthGuards::signin_failed(const std::string& email, int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto& v = fails_[email];
  std::erase_if(v, [&](int64_t t) { return now_ms - t > kSigninWindowMs; });
  v.push_back(now_ms);
}

void AuthGuards::signin_succeeded(const std::string& email) {
  std::lock_guard lock(mu_);
  fails_.erase(email);
}

int64_t AuthGuards::claim_mail(const std::string& kind, const std::string& email, int64_t now_ms,
                               int64_t interval_s) {
  std::lock_guard lock(mu_);
  const int64_t interval_ms = interval_s * 1000;
  // Forget requests whose interval is over, so the table only holds the last minute or so.
  std::erase_if(mails_, [&](const auto& e) { return now_ms - e.second >= interval_ms; });
  const std::string key = kind + ":" + email;
  auto it = mails_.find(key);
  if (it != mails_.end()) {
    // Rounded up to whole seconds: with a 60 s interval and a request 59.5 s ago, 500 ms are left
    // and the answer is 1, not 0, which would mean allowed.
    const int64_t left_ms = it->second + interval_ms - now_ms;
    if (left_ms > 0) return (left_ms + 999) / 1000;
  }
  mails_[key] = now_ms;
  return 0;
}

void AuthGuards::note_mail(const std::string& kind, const std::string& email, int64_t now_ms) {
  std::lock_guard lock(mu_);
  mails_[kind + ":" + email] = now_ms;
}

AuthGuards& auth_guards(Ctx& ctx) {
  static std::mutex make_mu;
  std::lock_guard lock(make_mu);
  if (!ctx.auth_guards) ctx.auth_guards = std::make_shared<AuthGuards>();
  return *ctx.auth_guards;
}

SigninOutcome check_password_signin(Ctx& ctx, const std::string& email_in, const std::string& password) {
  const std::string email = normalize_email(email_in);
  AuthGuards& guards = auth_guards(ctx);
  if (guards.signin_blocked(email, ctx.clock.now_ms(), ctx.cfg.signin_failures_allowed))
    return {SigninResult::rate_limited, std::nullopt};
  auto user = email.empty() ? std::nullopt : find_user_by_email(ctx.db, email);
  const bool has_password = user && !user->password_hash.empty();
  // This call must not be skipped when has_password is false: a short circuit would answer faster
  // for such addresses.
  const bool matches = verify_password(has_password ? user->password_hash : dummy_hash(), password);
  if (!has_password || !matches) {
    guards.signin_failed(email, ctx.clock.now_ms());
    return {SigninResult::invalid_credentials, std::nullopt};
  }
  // The right password clears the failures even when the address is still unconfirmed.
  guards.signin_succeeded(email);
  if (!user->email_confirmed_at) return {SigninResult::not_confirmed, user};
  return {SigninResult::ok, user};
}

}  // namespace quorella_local
