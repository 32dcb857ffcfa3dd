// The storage service under /storage/v1 (the backend client's protocol).
#pragma once
#include <httplib.h>

#include "core/context.hpp"

namespace quorella_local {

void add_storage_routes(httplib::Server& server, Ctx& ctx);

}  // namespace quorella_local
