// The allow-list of addresses that sign-in flows may send the browser back to.
#pragma once
#include <string>

#include "core/context.hpp"

namespace quorella_local {

// `requested` when it is allowed: the app's "quorella-desktop://auth/callback" or the web
// origin's "/auth/callback" (any query). Otherwise the web origin's "/auth/callback".
std::string allowed_redirect(const Ctx& ctx, const std::string& requested);
bool is_allowed_redirect(const Ctx& ctx, const std::string& requested);
// True for an allowed redirect that leads to this site's new-password form: the web origin's
// "/auth/callback" whose query has next=/auth/update-password.
bool is_password_form_redirect(const Ctx& ctx, const std::string& redirect);

}  // namespace quorella_local
