// Schemes and origins of the application, fixed at build time.
#pragma once

#include <string_view>

namespace quorella::config {

// The page's own scheme and origin: the embedded files and the bridge are served from it.
inline constexpr std::string_view kAppScheme = "quorella";
inline constexpr std::string_view kAppOrigin = "quorella://localhost";
inline constexpr std::string_view kAppStartUrl = "quorella://localhost/";
// The Vite development server used by development builds.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";
inline constexpr std::string_view kDevServerSocket = "ws://localhost:1420";
// The web API's development server on the local machine (always inside the page's HTTP scope).
inline constexpr std::string_view kApiDevOrigin = "http://localhost:3000";
// Desktop deep links ("quorella-desktop://auth/callback?code=...").
inline constexpr std::string_view kDeepLinkScheme = "quorella-desktop";

}  // namespace quorella::config
