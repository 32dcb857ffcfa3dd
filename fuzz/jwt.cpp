// quorella-local's token check on any text: a token is refused with one of its three texts or
// its claims are answered; only a token signed with the secret is ever accepted, and one that
// is accepted still is after its claims are signed again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/jwt.hpp"

using namespace quorella_local;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  constexpr const char* kSecret = "fuzzing-secret-of-at-least-thirty-two-bytes";
  constexpr std::int64_t kNow = 1'700'000'000;
  auto claims = jwt_verify(token, kSecret, kNow);
  if (!claims) {
    const auto& why = claims.error();
    if (why != "token is malformed" && why != "signature is invalid" && why != "token is expired") std::abort();
    return 0;
  }
  if (!claims->is_object()) std::abort();
  // Signed with this secret: no other secret lets it through.
  if (jwt_verify(token, "another-secret-entirely-and-also-long-enough", kNow)) std::abort();
  nlohmann::ordered_json resigned = nlohmann::ordered_json::parse(claims->dump());
  if (!jwt_verify(jwt_sign(resigned, kSecret), kSecret, kNow)) std::abort();
  return 0;
}
