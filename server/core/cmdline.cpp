/*
 * Walks the text once, one character at a time, with the open quote and the word built so far as
 * its only state.
 */
#include "core/cmdline.hpp"

namespace quorella_local {

std::optional<std::vector<std::string>> split_command(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // Kept apart from cur so that an empty quoted argument survives: the text a '' "b c" gives three
  // words, the second of them empty.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else cur += c;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
        cur += text[++i];
      else cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur += text[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (quote) return std::nullopt;
  if (in_word) out.push_back(std::move(cur));
  return out;
}

}  // namespace quorella_local
