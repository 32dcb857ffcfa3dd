#include "config/policy.hpp"

#include "config/links.hpp"
#include "config/services.hpp"

namespace quorella::config {

std::string origin_host(std::string_view origin) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends any user part: "user@host:80" becomes "host:80", and the port is cut below.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Handled before the cut at ':' because the address itself contains colons: "[::1]:80" gives
  // "[::1]".
  if (!rest.empty() && rest.front() == '[') {  // IPv6 literal
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string{} : std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string api_host() {
  std::string host = origin_host(kApiOrigin);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

std::string content_security_policy(bool development) {
  std::string connect = "'self' ";
  connect += kAppOrigin;
  connect += ' ';
  connect += kBackendOrigin;
  connect += " https://www." + api_host() + " https://" + api_host();
  if (development) {
    connect += ' ';
    connect += kApiDevOrigin;
    connect += ' ';
    connect += kDevServerSocket;
    connect += ' ';
    connect += kDevServerOrigin;
  }
  return "default-src 'self'; "
         "img-src 'self' data: blob:; "
         "media-src 'self' blob:; "
         "font-src 'self' data:; "
         "style-src 'self' 'unsafe-inline'; "
         "script-src 'self'; "
         "connect-src " + connect;
}

}  // namespace quorella::config
