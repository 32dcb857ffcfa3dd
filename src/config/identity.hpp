// Application identity, fixed at build time.
#pragma once

#include <string_view>

namespace quorella::config {

// Gathers the name, version and package strings of the application as compile-time constants, so
// code that includes them shares one definition and needs no start-up initialisation.
inline constexpr std::string_view kProductName = "Quorella";
inline constexpr std::string_view kVersion = "0.1.5";
inline constexpr std::string_view kBundleIdentifier = "com.quorella.desktop";
inline constexpr std::string_view kPackageName = "quorella-desktop";
inline constexpr std::string_view kAuthors = "Quorella Team";
inline constexpr std::string_view kDescription = "Quorella Desktop Application";

}  // namespace quorella::config
