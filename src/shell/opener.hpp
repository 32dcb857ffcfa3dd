// Opening addresses from the page with the desktop's default handler (the system browser, the
// mail program). Never through a shell: GIO hands the URI to the handler as one argument.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorella::shell {

// True when the page may open the target: `^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+`, and
// the text holds no control characters.
// Longest link handed to the desktop to open.
inline constexpr std::size_t kMaxOpenableLength = 8192;
bool openable(std::string_view url);

// Main thread: starts the default handler for `url`; `done` receives an empty text on success
// or the Spanish failure text. Refused targets are answered at once.
void open_url(const std::string& url, std::function<void(std::string error)> done);

std::string open_refused_text();

}  // namespace quorella::shell
