// The web pages on the API origin: sign-in, dashboard, minutes, e-mail landings, legal pages.
#pragma once
#include <httplib.h>

#include "core/context.hpp"

namespace quorella_local {

void add_page_routes(httplib::Server& server, Ctx& ctx);

}  // namespace quorella_local
