/*
 * Wraps libsodium so that callers pass and receive C++ strings, which often hold raw bytes. Random
 * values, digests and encodings are independent calls, while password hashing and checking share
 * one semaphore that bounds their memory use.
 */
#include "core/crypto.hpp"

#include <sodium.h>

#include <ctime>
#include <semaphore>

namespace quorella_local {

namespace {
// Argon2id costs: two passes over 19 MiB, the commonly recommended minimum for interactive use.
constexpr unsigned long long kPwOps = 2;
// With four slots, hashing holds at most 4 x 19 = 76 MiB at a time; further callers wait.
constexpr size_t kPwMem = 19u * 1024u * 1024u;
// Password hashing is memory-hungry: never run more than a few at once, whatever the load.
std::counting_semaphore<4> g_hash_slots{4};

// Gives the slot back on every return path.
struct SlotGuard {
  SlotGuard() { g_hash_slots.acquire(); }
  ~SlotGuard() { g_hash_slots.release(); }
};
}  // namespace

// sodium_init returns 0 the first time, 1 if it already ran and -1 on failure.
bool init_crypto() { return sodium_init() >= 0; }

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_token(size_t n) { return base64url_encode(random_bytes(n)); }

std::string uuid_v4() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version and variant bits and leaves the rest random: 0xab in byte 6 becomes 0x4b, and
  // 0xff in byte 8 becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string base64url_encode(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  // The buffer has room for a closing NUL, which is cut off here: 32 bytes give 43 characters.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Decoded data is never longer than its text, so the buffer suffices. Given an end pointer,
// libsodium stops at a foreign character without failing, hence the comparison with the end of the
// text.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

std::string sha256_hex(std::string_view data) {
  const std::string raw = sha256(data);
  std::string hex(raw.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

// The init, update and final calls accept a key of any length, whereas libsodium's single call
// expects a fixed one.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  std::string out(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a difference in length shows at once.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The result carries its own random salt and costs, so equal passwords give different texts and
// verify_password needs nothing else.
std::string hash_password(std::string_view password) {
  SlotGuard slot;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPwOps, kPwMem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return {};
  return out;
}

bool verify_password(std::string_view encoded, std::string_view password) {
  // An empty hash matches no password and takes no slot.
  if (encoded.empty()) return false;
  SlotGuard slot;
  const std::string enc(encoded);
  return crypto_pwhash_str_verify(enc.c_str(), password.data(), password.size()) == 0;
}

// For example, 1500 gives "1970-01-01T00:00:01.500Z".
std::string iso_time(int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

}  // namespace quorella_local
