// Minisign public keys and signatures: parsing and verification (Ed25519 over the file, or over
// its BLAKE2b-512 hash for prehashed signatures; a second signature over the signature and the
// trusted comment). The parsers take any bytes (the signature comes from the network).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/error.hpp"

namespace quorella::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": signs the file's BLAKE2b-512; "Ed": signs the file itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key as configured: the base64 of the key file's text (comment line and key line), the key
// file's text itself, or its key line alone.
Expected<PublicKey> parse_public_key(std::string_view text);

// The signature as a manifest carries it: the base64 of the signature file's text, or that text.
Expected<Signature> parse_signature(std::string_view text);

// Checks the key id, the trusted comment's signature and the signature of `data`.
Expected<void> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view data);

// The same for the file open at `fd`, read from its start; legacy ("Ed") signatures need the whole
// file in memory and are refused above `legacy_limit` bytes.
Expected<void> verify_file(const PublicKey& key, const Signature& sig, int fd,
                           std::uint64_t legacy_limit = 256u << 20);

// The value of `name` in a trusted comment of tab- or space-separated "name:value" fields.
std::optional<std::string> comment_field(std::string_view comment, std::string_view name);

}  // namespace quorella::updater
