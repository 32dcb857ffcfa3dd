// HTTP helpers shared by the backend and API servers: JSON answers, body parsing, CORS.
#pragma once
#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorella_local {

using Json = nlohmann::ordered_json;

void send_json(httplib::Response& res, int status, const Json& body);
// The request body as a JSON value; nullopt when it is not valid JSON.
std::optional<nlohmann::json> parse_json(const httplib::Request& req);
// The token of an "Authorization: Bearer ..." header; empty when absent.
std::string bearer_token(const httplib::Request& req);
std::string url_encode(const std::string& s);
// Appends "key=value" (value URL-encoded) to a URL that may already carry a query.
std::string add_query(const std::string& url, const std::string& key, const std::string& value);

// Answers preflights and adds CORS headers for the listed page origins, exposing `expose`.
void install_cors(httplib::Server& server, std::vector<std::string> origins,
                  const std::string& expose);
// Turns any escaped exception into a 500 with a JSON body instead of a dropped connection.
void install_error_guard(httplib::Server& server, bool api_style);

}  // namespace quorella_local
