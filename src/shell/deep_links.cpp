#include "shell/deep_links.hpp"

#include <algorithm>
#include <cctype>

#include "config/links.hpp"

namespace quorella::shell {

bool is_deep_link(std::string_view url) {
  std::string_view scheme = config::kDeepLinkScheme;
  // The scheme, its colon and something after it: a bare "quorella-desktop:" carries nothing.
  if (url.size() <= scheme.size() + 1 || url[scheme.size()] != ':') return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

void DeepLinks::set_start(std::vector<std::string> urls) {
  std::erase_if(urls, [](const std::string& u) { return !is_deep_link(u); });
  if (urls.empty()) return;
  // The same bound as links kept while running: the newest ones.
  if (urls.size() > kMaxKept) urls.erase(urls.begin(), urls.end() - static_cast<std::ptrdiff_t>(kMaxKept));
  start_ = std::move(urls);
}

std::vector<std::string> DeepLinks::arrive(std::string url) {
  if (!is_deep_link(url)) return {};
  if (listening_) return {std::move(url)};
  kept_.push_back(std::move(url));
  if (kept_.size() > kMaxKept) kept_.pop_front();
  return {};
}

std::vector<std::string> DeepLinks::listen() {
  listening_ = true;
  std::vector<std::string> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  kept_.clear();
  return out;
}

}  // namespace quorella::shell
