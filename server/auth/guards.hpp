// What keeps guessing and probing in check, shared by every door that takes a password or sends a
// mail: the API's password grant and the web sign-in form count failures in one limiter per
// address, and mail requests are paced per address whether or not an account has it, so the
// answers never tell which addresses exist.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/users.hpp"
#include "core/context.hpp"

namespace quorella_local {

class AuthGuards {
 public:
  // True while `email` has had the allowed number of failed sign-ins within the last 5 minutes.
  bool signin_blocked(const std::string& email, int64_t now_ms, int allowed);
  void signin_failed(const std::string& email, int64_t now_ms);
  void signin_succeeded(const std::string& email);

  // Seconds to wait before another mail of `kind` may be requested for `email`; 0 when allowed,
  // in which case the request is recorded (for known and unknown addresses alike).
  int64_t claim_mail(const std::string& kind, const std::string& email, int64_t now_ms,
                     int64_t interval_s);
  // Records a mail that went out through another road (a sign-up), so that asking again is paced.
  void note_mail(const std::string& kind, const std::string& email, int64_t now_ms);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<int64_t>> fails_;
  std::map<std::string, int64_t> mails_;
};

// The guards of this server instance (one per context, made on first use).
AuthGuards& auth_guards(Ctx& ctx);

enum class SigninResult { ok, invalid_credentials, rate_limited, not_confirmed };
struct SigninOutcome {
  SigninResult result;
  std::optional<User> user;  // set for ok and not_confirmed
};
// Checks an address and password through the shared failure limiter. An unknown address, or an
// account without a password, still costs one password verification, so both take as long as a
// wrong password for a real account.
SigninOutcome check_password_signin(Ctx& ctx, const std::string& email, const std::string& password);

}  // namespace quorella_local
