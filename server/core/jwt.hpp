// HS256 JSON Web Tokens: signing and verification (signature, then expiry).
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorella_local {

std::string jwt_sign(const nlohmann::ordered_json& claims, std::string_view secret);

// The claims of a token signed with `secret` whose `exp` (if present) is after now_s.
// Errors are short English texts: "token is malformed", "signature is invalid", "token is expired".
std::expected<nlohmann::json, std::string> jwt_verify(std::string_view token,
                                                      std::string_view secret, int64_t now_s);

}  // namespace quorella_local
