// The page's security policy and the native HTTP scope, derived from the build-time origins.
#pragma once

#include <string>
#include <string_view>

namespace quorella::config {

// Host name of an origin such as "https://www.example.com:8443" ("www.example.com"); empty when
// the text is not an origin.
std::string origin_host(std::string_view origin);

// Host name of the web API for the HTTPS scope, without a leading "www." ("localhost" for the
// local stand-in).
std::string api_host();

// The Content-Security-Policy header of the page: the release policy, or the development policy
// (the release one plus the local development servers).
std::string content_security_policy(bool development);

}  // namespace quorella::config
