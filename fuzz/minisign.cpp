// The updater's minisign readers on any text: public keys and signatures (the file's text or its
// base64) and the trusted comment's fields. What they accept is well formed, and a signature that
// verifies against the update key over the signed package is exactly one of the real ones.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/updater/minisign.hpp"
#include "update_key.hpp"

using namespace quorella::updater;

namespace {

bool same(const Signature& a, const Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const PublicKey key = *parse_public_key(fuzz_update::kPublicKeyFile);

  if (auto k = parse_public_key(text); !k && k.error().code != UpdateCode::bad_key) std::abort();

  auto sig = parse_signature(text);
  if (!sig) {
    if (sig.error().code != UpdateCode::bad_signature || sig.error().text.empty()) std::abort();
  } else {
    if (sig->trusted_comment.size() > 1024 || sig->trusted_comment.find('\n') != std::string::npos) std::abort();
    if (verify_bytes(key, *sig, fuzz_update::kPackage)) {
      const bool genuine = std::any_of(std::begin(fuzz_update::kSignatures), std::end(fuzz_update::kSignatures),
                                       [&](std::string_view real) { return same(*parse_signature(real), *sig); });
      if (!genuine) std::abort();
    }
  }

  // A field is a "name:value" word of its own: the value is not empty, holds no separator, and
  // the comment holds the word.
  for (std::string_view name : {"version", "file"}) {
    auto value = comment_field(text, name);
    if (!value) continue;
    if (value->empty() || value->find_first_of("\t ") != std::string::npos) std::abort();
    if (text.find(std::string(name) + ":" + *value) == std::string_view::npos) std::abort();
  }
  return 0;
}
