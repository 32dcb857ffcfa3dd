/*
 * Decodes minisign keys and signatures and checks them with libsodium. Both parsers bring their
 * input to plain file text, split it into lines and copy fixed-size fields out of the decoded
 * base64. Both verify functions run check_comment first, which also initializes libsodium, and
 * then check_message over either the raw bytes or their hash. comment_field reads values from the
 * trusted comment, which carry weight only after one of the verify functions has succeeded.
 */
#include "shell/updater/minisign.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorella::updater {
namespace {

// Also the marker by which file_text tells plain file text from base64.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kMaxText = 8192;
constexpr std::size_t kMaxComment = 1024;

bool sodium_ready() {
  // sodium_init answers 0 the first time, 1 when already initialized and -1 on failure. The static
  // runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string bad_key_text() { return "La clave pública de las actualizaciones no es válida."; }
std::string bad_signature_text() { return "La firma de la actualización no es válida."; }
std::string not_verified_text() {
  return "La actualización no pasó la comprobación de firma; no se instalará.";
}

// Strict base64 (standard alphabet, padded) into exactly `want` bytes, or any size when want is 0.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t want = 0) {
  if (text.empty() || text.size() > kMaxText) return std::nullopt;
  // Decoded bytes never outnumber the base64 characters, so the text's size is enough room.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so an embedded line break or blank stops the decoding. Because
  // `end` is passed, libsodium reports such an early stop as success, and the comparison with the
  // text's end is what refuses it.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  if (want != 0 && len != want) return std::nullopt;
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // Accepts CRLF files as well; the carriage return must not reach the base64 decoder or the
    // signed comment.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Trailing empty lines are no content.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The text itself when it already looks like a minisign file, else its base64 decoding.
std::optional<std::string> file_text(std::string_view text) {
  if (starts_with(text, kUntrusted)) return std::string(text);
  auto raw = from_base64(text);
  if (!raw) return std::nullopt;
  return std::string(raw->begin(), raw->end());
}

Expected<PublicKey> key_from_line(std::string_view line) {
  // Two algorithm letters, an 8-byte key id and a 32-byte Ed25519 key: 42 bytes, copied from
  // offsets 2 and 10 below.
  auto raw = from_base64(line, 2 + 8 + 32);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return refuse(UpdateCode::bad_key, bad_key_text());
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Must run before any other libsodium call in a verification, since it is what initializes the
// library. The key id only picks a clearer error for a signature made with another key; the proof
// is the signature check that follows.
Expected<void> check_comment(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return refuse(UpdateCode::bad_signature, not_verified_text());
  if (sig.key_id != key.key_id)
    return refuse(UpdateCode::key_mismatch, "La actualización está firmada con otra clave; no se instalará.");
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // "trusted comment: " prefix. This ties the comment to this one signature, so it cannot be moved
  // to another.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return refuse(UpdateCode::bad_signature, not_verified_text());
  return {};
}

// `data` is the message as signed: the whole content for a legacy signature, its 64-byte hash for
// a prehashed one. Callers run check_comment first.
Expected<void> check_message(const PublicKey& key, const Signature& sig, const std::uint8_t* data, std::size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) != 0)
    return refuse(UpdateCode::bad_signature, not_verified_text());
  return {};
}

}  // namespace

Expected<PublicKey> parse_public_key(std::string_view text) {
  if (text.size() > kMaxText) return refuse(UpdateCode::bad_key, bad_key_text());
  // Surrounding blanks of a setting are not part of the key.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  if (text.empty()) return refuse(UpdateCode::bad_key, bad_key_text());
  // 42 bytes make exactly 56 base64 characters without padding, so this length means a lone key
  // line. Anything else is treated as a key file, plain or encoded.
  if (text.size() == 56 && !starts_with(text, kUntrusted)) return key_from_line(text);
  auto file = file_text(text);
  if (!file) return refuse(UpdateCode::bad_key, bad_key_text());
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted)) return refuse(UpdateCode::bad_key, bad_key_text());
  return key_from_line(lines[1]);
}

Expected<Signature> parse_signature(std::string_view text) {
  if (text.size() > kMaxText) return refuse(UpdateCode::bad_signature, bad_signature_text());
  auto file = file_text(text);
  if (!file) return refuse(UpdateCode::bad_signature, bad_signature_text());
  auto lines = lines_of(*file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. The untrusted comment's text is dropped, as no signature covers it.
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return refuse(UpdateCode::bad_signature, bad_signature_text());
  // 2 + 8 + 64 = 74 bytes: algorithm letters, key id, signature. The exact length makes the
  // fixed-size copies below stay in bounds.
  auto raw = from_base64(lines[1], 2 + 8 + 64);
  if (!raw || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd'))
    return refuse(UpdateCode::bad_signature, bad_signature_text());
  auto comment = lines[2].substr(kTrusted.size());
  if (comment.size() > kMaxComment) return refuse(UpdateCode::bad_signature, bad_signature_text());
  auto global = from_base64(lines[3], 64);
  if (!global) return refuse(UpdateCode::bad_signature, bad_signature_text());
  Signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(comment);
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Expected<void> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (auto ok = check_comment(key, sig); !ok) return ok;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  if (!sig.prehashed) return check_message(key, sig, bytes, data.size());
  // BLAKE2b at its maximum length of 64 bytes, the 512-bit hash that prehashed signatures sign.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return check_message(key, sig, hash.data(), hash.size());
}

Expected<void> verify_file(const PublicKey& key, const Signature& sig, int fd, std::uint64_t legacy_limit) {
  // Checked before any reading, so a wrong key or altered comment is refused without going through
  // a large package.
  if (auto ok = check_comment(key, sig); !ok) return ok;
  // The descriptor may stand anywhere, for example at the end after a download; the signature
  // covers the file from byte 0.
  if (lseek(fd, 0, SEEK_SET) != 0) return refuse(UpdateCode::io, std::string("No pudimos leer la actualización: ") + std::strerror(errno));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> whole;
  // Prehashed files pass through this 64 KiB buffer piece by piece, so their size does not affect
  // memory use.
  std::vector<std::uint8_t> buf(1 << 16);
  while (true) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came; nothing was consumed, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(UpdateCode::io, std::string("No pudimos leer la actualización: ") + std::strerror(errno));
    if (n == 0) break;
    if (sig.prehashed) {
      crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    } else {
      // Tested before the append, so `whole` never grows past the limit; a file of exactly
      // `legacy_limit` bytes is accepted.
      if (whole.size() + static_cast<std::size_t>(n) > legacy_limit) return refuse(UpdateCode::too_large, not_verified_text());
      whole.insert(whole.end(), buf.begin(), buf.begin() + n);
    }
  }
  if (!sig.prehashed) return check_message(key, sig, whole.data(), whole.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_message(key, sig, hash.data(), hash.size());
}

// For "file:a.tar.gz\tversion:1.2.0" and the name "version" this gives "1.2.0". A field with
// nothing after the colon counts as absent, and a value may itself contain colons but no blanks or
// tabs. The scan goes on after a match, because a second one must turn the answer into none.
std::optional<std::string> comment_field(std::string_view comment, std::string_view name) {
  std::optional<std::string> found;
  while (!comment.empty()) {
    auto end = comment.find_first_of("\t ");
    auto field = comment.substr(0, end);
    if (field.size() > name.size() + 1 && starts_with(field, name) && field[name.size()] == ':') {
      if (found) return std::nullopt;  // a name given twice names nothing for sure
      found = std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return found;
}

}  // namespace quorella::updater
