/*
 * Builds and checks three-part HS256 tokens. Signing joins a fixed header and the dumped claims,
 * both in base64url, and appends the HMAC-SHA256 of that text. Verifying splits at the dots,
 * decodes the parts, checks the header's algorithm and the signature, and only then parses the
 * claims and looks at the expiry.
 */
#include "core/jwt.hpp"

#include "core/crypto.hpp"

namespace quorella_local {

std::string jwt_sign(const nlohmann::ordered_json& claims, std::string_view secret) {
  const std::string head = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = base64url_encode(claims.dump());
  const std::string signing_input = head + "." + body;
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

std::expected<nlohmann::json, std::string> jwt_verify(std::string_view token,
                                                      std::string_view secret, int64_t now_s) {
  const size_t d1 = token.find('.');
  // A missing first dot is passed on as npos, because npos + 1 would wrap to 0 and search from the
  // start.
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected("token is malformed");
  const auto head = base64url_decode(token.substr(0, d1));
  const auto body = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  const auto sig = base64url_decode(token.substr(d2 + 1));
  if (!head || !body || !sig) return std::unexpected("token is malformed");
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
  const auto header = nlohmann::json::parse(*head, nullptr, false);
  // "alg" must be the text HS256; any other value (a number, null) is a malformed token, not a
  // failure of the server.
  const auto alg = header.is_object() ? header.find("alg") : header.end();
  if (!header.is_object() || alg == header.end() || !alg->is_string() || *alg != "HS256")
    return std::unexpected("token is malformed");
  // The MAC covers the encoded text as received, since dumping parsed JSON again could change its
  // spacing or key order.
  const std::string expected = hmac_sha256(secret, token.substr(0, d2));
  if (!constant_time_equal(expected, *sig)) return std::unexpected("signature is invalid");
  auto claims = nlohmann::json::parse(*body, nullptr, false);
  if (!claims.is_object()) return std::unexpected("token is malformed");
  if (claims.contains("exp")) {
    if (!claims["exp"].is_number()) return std::unexpected("token is malformed");
    // A token ends at the very second of exp: exp 1000 with now_s 1000 is refused.
    if (claims["exp"].get<double>() <= static_cast<double>(now_s))
      return std::unexpected("token is expired");
  }
  return claims;
}

}  // namespace quorella_local
