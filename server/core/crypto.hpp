// Small cryptographic helpers over libsodium: random values, hashes, HMAC, base64url and
// Argon2id password hashes. Every function is thread-safe once init_crypto() has run.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>

namespace quorella_local {

// Must be called once before anything else here (idempotent). Returns false if libsodium fails.
bool init_crypto();

std::string random_bytes(size_t n);
// A random token of n bytes, base64url without padding.
std::string random_token(size_t n = 32);
// A random version-4 UUID, lower-case hyphenated.
std::string uuid_v4();

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string sha256(std::string_view data);               // 32 raw bytes
std::string sha256_hex(std::string_view data);           // 64 hex chars
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
bool constant_time_equal(std::string_view a, std::string_view b);

// Argon2id hash in the standard encoded form; empty on failure (out of memory).
std::string hash_password(std::string_view password);
bool verify_password(std::string_view encoded, std::string_view password);

// ISO 8601 UTC text with milliseconds ("2026-12-15T10:53:57.101Z").
std::string iso_time(int64_t ms);

}  // namespace quorella_local
