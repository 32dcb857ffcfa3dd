// Whether a URL belongs to an origin. Header-only and free of GLib, so that the web process's
// extension (which links only the web-extension library) uses the very same check as the app.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorella::shell {

// True when `url` (a page's URL, or an Origin header) is of the origin `origin`, given as
// "scheme://host[:port]" without a trailing slash: the origin's text itself, or followed by a
// path, a query or a fragment. Scheme and host compare without regard to ASCII case; anything
// else after the origin's text (a longer port or host, a userinfo "@", a backslash) makes
// another origin. An empty origin matches nothing.
constexpr bool same_origin(std::string_view url, std::string_view origin) {
  if (origin.empty() || url.size() < origin.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < origin.size(); ++i) {
    if (lower(url[i]) != lower(origin[i])) return false;
  }
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace quorella::shell
