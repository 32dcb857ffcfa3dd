/*
 * Decides where a sign-in may send the browser by matching the requested address against two fixed
 * callbacks. allowed_redirect swaps a refused address for the site's callback, so its callers can
 * redirect without a further check.
 */
#include "auth/redirects.hpp"

#include <string_view>

namespace quorella_local {

namespace {
// True when `url` is `base` exactly, or `base` followed by a query.
bool matches(std::string_view url, std::string_view base) {
  // The prefix alone is not enough: ".../auth/callbackX" leaves "X" and is refused, while
  // ".../auth/callback?a=1" leaves "?a=1" and passes.
  if (url.substr(0, base.size()) != base) return false;
  const std::string_view rest = url.substr(base.size());
  return rest.empty() || rest.front() == '?';
}
}  // namespace

bool is_allowed_redirect(const Ctx& ctx, const std::string& requested) {
  // Callers append their own query or "#access_token=" fragment, so the address must not bring a
  // fragment along.
  if (requested.find('#') != std::string::npos) return false;
  // Control characters could break the Location header, and browsers may read a backslash as a
  // slash.
  for (char c : requested)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return false;
  if (matches(requested, "quorella-desktop://auth/callback")) return true;
  if (matches(requested, ctx.cfg.site_url + "/auth/callback")) return true;
  return false;
}

bool is_password_form_redirect(const Ctx& ctx, const std::string& redirect) {
  // The base ends in "?", so the desktop callback and a callback without a query both fail here.
  const std::string base = ctx.cfg.site_url + "/auth/callback?";
  if (!is_allowed_redirect(ctx, redirect) || redirect.compare(0, base.size(), base) != 0) return false;
  const std::string query = redirect.substr(base.size());
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(pos, end - pos);
    // The query is compared undecoded, so just these three spellings count, and each must be a
    // whole pair.
    if (pair == "next=/auth/update-password" || pair == "next=%2Fauth%2Fupdate-password" ||
        pair == "next=%2fauth%2fupdate-password")
      return true;
    pos = end + 1;
  }
  return false;
}

std::string allowed_redirect(const Ctx& ctx, const std::string& requested) {
  if (is_allowed_redirect(ctx, requested)) return requested;
  return ctx.cfg.site_url + "/auth/callback";
}

}  // namespace quorella_local
