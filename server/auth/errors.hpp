// Error answers of the auth service in the 2024 format the backend client reads:
// {"code": ..., "message": ...} plus the X-Supabase-Api-Version response header.
#pragma once
#include <httplib.h>

#include <string>

#include "core/http.hpp"

namespace quorella_local {

inline void auth_error(httplib::Response& res, int status, const std::string& code,
                       const std::string& message, Json extra = Json::object()) {
  Json body{{"code", code}, {"message", message}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  res.set_header("X-Supabase-Api-Version", "2024-01-01");
  res.set_header("x-sb-error-code", code);
  send_json(res, status, body);
}

}  // namespace quorella_local
