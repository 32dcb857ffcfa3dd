// The allow-list of addresses that sign-in flows may send the browser back to.
#pragma once
#include <string>

#include "core/context.hpp"

namespace quorella_local {

// `requested` when it is allowed: the app's "quorella-desktop://auth/callback" or the web
// origin's "/auth/callback" (any query). Otherwise the web origin's "/auth/callback".
std::string allowed_redirect(const Ctx& ctx, const std::string& requested);
bool is_allowed_redirect(const Ctx& ctx, const std::string& requested);

}  // namespace quorella_local
