#include "auth/redirects.hpp"

#include <string_view>

namespace quorella_local {

namespace {
// True when `url` is `base` exactly, or `base` followed by a query.
bool matches(std::string_view url, std::string_view base) {
  if (url.substr(0, base.size()) != base) return false;
  const std::string_view rest = url.substr(base.size());
  return rest.empty() || rest.front() == '?';
}
}  // namespace

bool is_allowed_redirect(const Ctx& ctx, const std::string& requested) {
  if (requested.find('#') != std::string::npos) return false;
  for (char c : requested)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return false;
  if (matches(requested, "quorella-desktop://auth/callback")) return true;
  if (matches(requested, ctx.cfg.site_url + "/auth/callback")) return true;
  return false;
}

std::string allowed_redirect(const Ctx& ctx, const std::string& requested) {
  if (is_allowed_redirect(ctx, requested)) return requested;
  return ctx.cfg.site_url + "/auth/callback";
}

}  // namespace quorella_local
