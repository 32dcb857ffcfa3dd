// The Quorella web API under /api (account, generation jobs, minutes).
#pragma once
#include <httplib.h>

#include "core/context.hpp"

namespace quorella_local {

void add_api_routes(httplib::Server& server, Ctx& ctx);

}  // namespace quorella_local
