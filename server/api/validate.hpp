// Checking request bodies of the web API: typed members with Spanish messages, text trimming,
// and recognising this server's own signed storage links.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace quorella_local {

// Reads members of a JSON object; the first problem is kept as a Spanish message.
class Fields {
 public:
  explicit Fields(const nlohmann::json& body) : body_(body) {}
  // A text member; `required` also refuses an empty text. `max_chars` counts code points.
  std::optional<std::string> text(const char* name, bool required, size_t max_chars = 4096);
  // A text member that may be absent or null.
  std::optional<std::string> optional_text(const char* name, size_t max_chars = 4096);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const nlohmann::json& body_;
  std::string error_;
};

// Removes leading and trailing white space (ASCII and the common Unicode spaces).
std::string trim(const std::string& s);
size_t utf8_length(const std::string& s);
std::string percent_decode(const std::string& s);

enum class LinkCheck { ok, invalid, expired };
// Is `url` this server's signed link for `path` in the audio bucket, still valid?
LinkCheck check_signed_audio_url(const Ctx& ctx, const std::string& url, const std::string& path);

}  // namespace quorella_local
