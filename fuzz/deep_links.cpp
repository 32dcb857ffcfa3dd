// Deep links and the opener's check on any text: the input is a list of links, one a line (the
// first ones as start links). Only links of the scheme are kept or delivered, never more than
// the bound, and a link the opener lets through has an allowed scheme, no control character and
// a bounded length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/deep_links.hpp"
#include "shell/opener.hpp"

using namespace quorella::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  DeepLinks links;
  links.set_start(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2)));
  if (links.start()) {
    if (links.start()->size() > DeepLinks::kMaxKept) std::abort();
    for (const auto& url : *links.start()) {
      if (!is_deep_link(url)) std::abort();
    }
  }
  std::size_t delivered = 0;
  for (std::size_t i = lines.size() / 2; i < lines.size(); ++i) {
    if (i == lines.size() - 2) {
      for (const auto& url : links.listen()) delivered += is_deep_link(url) ? 1 : (std::abort(), 0);
    }
    for (const auto& url : links.arrive(lines[i])) delivered += is_deep_link(url) ? 1 : (std::abort(), 0);
  }
  for (const auto& url : lines) {
    if (!openable(url)) continue;
    if (url.size() > kMaxOpenableLength) std::abort();
    for (unsigned char c : url) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
    if (!url.starts_with("mailto:") && !url.starts_with("tel:") && !url.starts_with("http://") && !url.starts_with("https://")) {
      std::abort();
    }
  }
  return static_cast<int>(delivered * 0);
}
