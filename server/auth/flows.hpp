// PKCE flow states: an auth code handed to the browser, redeemed once with the code verifier.
#pragma once
#include <expected>
#include <string>

#include "core/context.hpp"

namespace quorella_local {

// Records a flow for `user_id` and returns its auth code (a UUID).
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
// Consumes a recovery code without a verifier (the web page behind the e-mail link holds none;
// possession of the mailed link is the proof, as for any e-mail link). Returns the user id.
std::expected<std::string, FlowError> peek_recovery_flow(Ctx& ctx, const std::string& auth_code,
                                                        bool consume);

bool valid_challenge_method(const std::string& method);

}  // namespace quorella_local
