/*
 * Checks what clients send to the web API. Fields reads members of a JSON body and remembers the
 * first problem, so a route can read several and test once. The text helpers work on UTF-8 bytes,
 * and the link check uses percent_decode to compare an audio URL with the path sent beside it.
 */
#include "api/validate.hpp"

#include "storage/objects.hpp"

namespace quorella_local {

std::optional<std::string> Fields::text(const char* name, bool required, size_t max_chars) {
  // Keeps the first message, which a later problem would otherwise replace.
  if (!error_.empty()) return std::nullopt;
  // The contains test has to come first, because operator[] on a const JSON object is undefined
  // for a missing key.
  if (!body_.contains(name) || body_[name].is_null()) {
    if (required) error_ = std::string("Falta el campo ") + name + ".";
    return std::nullopt;
  }
  if (!body_[name].is_string()) {
    error_ = std::string("El campo ") + name + " debe ser un texto.";
    return std::nullopt;
  }
  std::string v = body_[name].get<std::string>();
  if (required && trim(v).empty()) {
    error_ = std::string("El campo ") + name + " no puede estar vacío.";
    return std::nullopt;
  }
  if (utf8_length(v) > max_chars) {
    error_ = std::string("El campo ") + name + " es demasiado largo.";
    return std::nullopt;
  }
  // Returned as sent, with any outer white space; callers trim it where that matters.
  return v;
}

std::optional<std::string> Fields::optional_text(const char* name, size_t max_chars) {
  return text(name, false, max_chars);
}

std::string trim(const std::string& s) {
  // Byte sequences of white space: ASCII, NBSP (C2 A0), U+2000..U+200A, U+2028/9, U+202F,
  // U+205F, U+3000 (E3 80 80), U+FEFF (EF BB BF).
  auto ws_at = [&](size_t i, bool forward) -> size_t {
    // Going backward, i is one past the sequence, so the match starts seq.size() bytes before it.
    auto match = [&](std::string_view seq) -> size_t {
      if (forward) return s.compare(i, seq.size(), seq) == 0 ? seq.size() : 0;
      return i >= seq.size() && s.compare(i - seq.size(), seq.size(), seq) == 0 ? seq.size() : 0;
    };
    const unsigned char c = forward ? s[i] : s[i - 1];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view seq : {"\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                 "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF", "\xC2\x85"})
      if (size_t n = match(seq)) return n;
    // Builds E2 80 80 to E2 80 8A, the range U+2000 to U+200A.
    for (unsigned char last = 0x80; last <= 0x8A; ++last) {
      const char seq[] = {'\xE2', '\x80', static_cast<char>(last), 0};
      if (size_t n = match(std::string_view(seq, 3))) return n;
    }
    return 0;
  };
  // For NBSP, space, "hola" and a newline (8 bytes), b goes 0, 2, 3 and e goes 8, 7, so the 4
  // bytes of "hola" remain.
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = ws_at(b, true);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = ws_at(e, false);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape such as "%2" or "%zz" is copied unchanged. Decoding is done
    // once, so "%252F" becomes "%2F".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

LinkCheck check_signed_audio_url(const Ctx& ctx, const std::string& url, const std::string& path) {
  const std::string prefix = std::string("/storage/v1/object/sign/") + kAudioBucket + "/";
  // The origin must be this server's, as clients see it.
  const std::string origin = ctx.cfg.public_url;
  if (url.compare(0, origin.size(), origin) != 0) return LinkCheck::invalid;
  const std::string rest = url.substr(origin.size());
  // Since the rest must begin with a slash, an origin ending in port 80 does not match a URL with
  // port 8000.
  if (rest.compare(0, prefix.size(), prefix) != 0) return LinkCheck::invalid;
  const size_t q = rest.find("?token=");
  if (q == std::string::npos || rest.find('&', q) != std::string::npos || rest.find('#') != std::string::npos)
    return LinkCheck::invalid;
  const std::string name = percent_decode(rest.substr(prefix.size(), q - prefix.size()));
  if (name != path) return LinkCheck::invalid;
  // 7 is the length of "?token=", so the token starts at q + 7.
  auto ok = check_object_link(ctx, kAudioBucket, name, percent_decode(rest.substr(q + 7)));
  if (ok) return LinkCheck::ok;
  return ok.error() == LinkError::expired ? LinkCheck::expired : LinkCheck::invalid;
}

}  // namespace quorella_local
