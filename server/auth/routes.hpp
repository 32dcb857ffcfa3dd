// The auth service under /auth/v1 (the backend client's protocol).
#pragma once
#include <httplib.h>

#include "core/context.hpp"

namespace quorella_local {

void add_auth_routes(httplib::Server& server, Ctx& ctx);
// The consent page standing in for the Google and Apple sign-in pages (oauth.cpp).
void add_oauth_routes(httplib::Server& server, Ctx& ctx);
// True when the request carries the public client key; otherwise answers 401 and returns false.
bool require_apikey(const Ctx& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace quorella_local
