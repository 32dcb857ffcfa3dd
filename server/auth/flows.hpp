// PKCE flow states: an auth code handed to the browser, redeemed once with the code verifier.
#pragma once
#include <expected>
#include <string>

#include "core/context.hpp"

namespace quorella_local {

// Records a flow for `user_id` and returns its auth code (a UUID). An empty challenge makes a
// flow that the code exchange never accepts (web password form codes without one).
std::string create_flow(Ctx& ctx, const std::string& user_id, const std::string& challenge,
                        const std::string& method, const std::string& auth_method);

struct RedeemedFlow {
  std::string user_id;
  std::string auth_method;
};
enum class FlowError { not_found, expired, bad_verifier };
// Checks the verifier against the stored challenge (S256 or plain); consumes the code on success.
std::expected<RedeemedFlow, FlowError> redeem_flow(Ctx& ctx, const std::string& auth_code,
                                                  const std::string& verifier);
// The auth method of recovery codes made for the web password form: the mailed link leads to this
// site's own page, which holds no verifier, so there possession of the mailed link is the proof.
// Redeemed through the code exchange (when the request carried a challenge) it counts as
// "recovery".
inline constexpr const char* kPasswordFormRecovery = "recovery_form";
// Checks (and with `consume`, uses up) a code for the web password form. Only codes of recovery
// flows made for that form are accepted; a code meant for the app or any other flow is
// not_found here, and stays redeemable only with its verifier. Returns the user id.
std::expected<std::string, FlowError> password_form_flow(Ctx& ctx, const std::string& auth_code,
                                                        bool consume);

bool valid_challenge_method(const std::string& method);

}  // namespace quorella_local
