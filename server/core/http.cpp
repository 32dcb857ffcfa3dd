#include "core/http.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

namespace quorella_local {

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

std::optional<nlohmann::json> parse_json(const httplib::Request& req) {
  auto v = nlohmann::json::parse(req.body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string bearer_token(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0))
    return h.substr(7);
  return {};
}

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string add_query(const std::string& url, const std::string& key, const std::string& value) {
  const size_t hash = url.find('#');
  std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + key + "=" + url_encode(value);
}

void install_cors(httplib::Server& server, std::vector<std::string> origins,
                  const std::string& expose) {
  auto allowed = std::make_shared<std::vector<std::string>>(std::move(origins));
  auto origin_ok = [allowed](const httplib::Request& req) {
    const std::string o = req.get_header_value("Origin");
    return !o.empty() && std::find(allowed->begin(), allowed->end(), o) != allowed->end();
  };
  server.set_pre_routing_handler([origin_ok](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 204;
    if (origin_ok(req)) {
      res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      std::string hdrs = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Headers",
                     hdrs.empty() ? "authorization, apikey, content-type, x-client-info" : hdrs);
      res.set_header("Access-Control-Max-Age", "600");
    }
    res.set_header("Vary", "Origin");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler(
      [origin_ok, expose](const httplib::Request& req, httplib::Response& res) {
        if (origin_ok(req) && !res.has_header("Access-Control-Allow-Origin")) {
          res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
          if (!expose.empty()) res.set_header("Access-Control-Expose-Headers", expose);
        }
        if (!res.has_header("Vary")) res.set_header("Vary", "Origin");
      });
}

void install_error_guard(httplib::Server& server, bool api_style) {
  server.set_exception_handler(
      [api_style](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::cerr << "[server] " << req.method << " " << req.path << " failed: " << what << "\n";
        if (api_style)
          send_json(res, 500, Json{{"error", "Error interno del servidor. Intenta de nuevo."}});
        else
          send_json(res, 500, Json{{"code", "unexpected_failure"}, {"message", "Internal server error"}});
      });
}

}  // namespace quorella_local
