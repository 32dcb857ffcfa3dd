// Error answers of the web API, one shape for every failure under /api/:
//   {"error": "<Spanish text for people>", "code": "<stable code for programs>"}
// The app's request frame shows `error`; programs branch on `code`, never on the text.
// The HTTP status follows from the code (one table in errors.cpp).
#pragma once
#include <httplib.h>

#include <string>
#include <string_view>

namespace quorella_local {

enum class ApiError {
  unauthorized,       // 401: no or unusable bearer token
  session_expired,    // 401: the access token has expired
  invalid_json,       // 400: the body is not a JSON object
  invalid_argument,   // 400: a member or parameter is missing or wrong
  link_invalid,       // 400: audioUrl is not this server's signed link for that object
  link_expired,       // 400: audioUrl was such a link but has expired
  not_found,          // 404: no such resource for this user (or no such API address)
  already_finished,   // 409: the generation job has already ended
  payload_too_large,  // 413
  unsupported_audio,  // 415: audio other than MP3
  internal,           // 500: a failure of this server
  too_many_connections,  // 503: too many connections at once from this address
};

std::string_view api_error_code(ApiError e);
int api_error_status(ApiError e);

// Answers with the error's status and the shape above.
void api_error(httplib::Response& res, ApiError e, const std::string& text);

// The answer for a failure the HTTP layer found before any route ran (no such address 404, body
// over the size limit 413, malformed request 400, ...), in the same shape; the status is kept.
void api_status_error(httplib::Response& res, int status);

// Gives the same shape to /api/ answers that end without one (no such address, a body over the
// size limit, a request the HTTP layer refused) and to an escaped exception (500, logged).
// Other paths of `server` (the web pages) get a JSON 500 for an escaped exception and are
// otherwise left alone.
void install_api_errors(httplib::Server& server);

}  // namespace quorella_local
