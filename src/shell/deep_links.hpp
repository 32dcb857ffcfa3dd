// Deep links of the "quorella-desktop" scheme. They are data: kept, handed to the page as
// strings, never opened, run or navigated to. Main thread only.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorella::shell {

// True for a URL of the deep-link scheme (scheme compared without regard to case).
bool is_deep_link(std::string_view url);

class DeepLinks {
 public:
  // Links the application was started with (the first launch's arguments).
  void set_start(std::vector<std::string> urls);
  // The start links, or nullopt when there were none.
  const std::optional<std::vector<std::string>>& start() const { return start_; }

  // A link that arrived while running (a second launch forwarded it). Returns the links to send to
  // the page now (empty while the page is not listening: the link is kept until it does).
  std::vector<std::string> arrive(std::string url);
  // The page subscribes: answers the links kept so far, which count as delivered.
  std::vector<std::string> listen();
  // A new page was loaded: it must subscribe again before links are sent to it.
  void page_reset() { listening_ = false; }
  bool listening() const { return listening_; }

  static constexpr std::size_t kMaxKept = 64;

 private:
  std::optional<std::vector<std::string>> start_;
  std::deque<std::string> kept_;
  bool listening_ = false;
};

}  // namespace quorella::shell
