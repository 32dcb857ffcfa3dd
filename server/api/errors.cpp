/*
 * Turns error codes and bare HTTP statuses into the API's JSON error answers. A single table ties
 * an ApiError to its code text and status, and row_of is the way into it. Routes answer through
 * api_error, while the handlers installed on the server cover failures that reach them without a
 * body.
 */
#include "api/errors.hpp"

#include "core/http.hpp"

namespace quorella_local {

namespace {
struct ErrorRow {
  ApiError error;
  const char* code;
  int status;
};

// A new ApiError value needs a row here, otherwise row_of answers it as a plain 500 "internal".
constexpr ErrorRow kErrors[] = {
    {ApiError::unauthorized, "unauthorized", 401},
    {ApiError::session_expired, "session_expired", 401},
    {ApiError::invalid_json, "invalid_json", 400},
    {ApiError::invalid_argument, "invalid_argument", 400},
    {ApiError::link_invalid, "link_invalid", 400},
    {ApiError::link_expired, "link_expired", 400},
    {ApiError::not_found, "not_found", 404},
    {ApiError::already_finished, "already_finished", 409},
    {ApiError::payload_too_large, "payload_too_large", 413},
    {ApiError::unsupported_audio, "unsupported_audio", 415},
    {ApiError::internal, "internal", 500},
    {ApiError::too_many_connections, "too_many_connections", 503},
};

const ErrorRow& row_of(ApiError e) {
  for (const auto& r : kErrors)
    if (r.error == e) return r;
  // Static because the function returns a reference, which would dangle if it pointed to an
  // ordinary local.
  static constexpr ErrorRow unlisted{ApiError::internal, "internal", 500};
  return unlisted;
}

constexpr const char* kInternalText = "Error interno del servidor. Intenta de nuevo.";

// The slash in the second test keeps a page such as "/apix" out of the API's error shape.
bool is_api_path(const std::string& path) { return path == "/api" || path.starts_with("/api/"); }
}  // namespace

std::string_view api_error_code(ApiError e) { return row_of(e).code; }
int api_error_status(ApiError e) { return row_of(e).status; }

void api_error(httplib::Response& res, ApiError e, const std::string& text) {
  const ErrorRow& r = row_of(e);
  send_json(res, r.status, Json{{"error", text}, {"code", r.code}});
}

void api_status_error(httplib::Response& res, int status) {
  if (status == 404)
    api_error(res, ApiError::not_found, "No encontramos esa dirección de la API.");
  else if (status == 413)
    api_error(res, ApiError::payload_too_large, "La solicitud es demasiado grande.");
  else if (status == 503)
    api_error(res, ApiError::too_many_connections,
              "Hay demasiadas conexiones abiertas desde tu equipo. Intenta de nuevo en unos segundos.");
  else if (status >= 500)
    api_error(res, ApiError::internal, kInternalText);
  else
    api_error(res, ApiError::invalid_argument, "La solicitud no es válida.");
  // api_error has just applied the status from the table, so the real one is put back. A 405, for
  // example, falls to the last branch, which answers as invalid_argument with 400, and leaves here
  // as 405 with that same body.
  res.status = status;
}

void install_api_errors(httplib::Server& server) {
  install_error_guard(server, [](const httplib::Request&, httplib::Response& res) {
    api_error(res, ApiError::internal, kInternalText);
  });
  // Runs for every answer with status >= 400; routes' own answers already carry a body.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
    // An empty body marks an answer no route has written; without this test a route's own 404 text
    // would be replaced by the general one.
    if (!is_api_path(req.path) || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    api_status_error(res, res.status);
    return httplib::Server::HandlerResponse::Handled;
  }));
}

}  // namespace quorella_local
