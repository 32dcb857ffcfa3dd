// The application's one window, fixed at build time.
#pragma once

#include <string_view>

namespace quorella::config {

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Quorella";
inline constexpr int kWindowWidth = 1000;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 800;
inline constexpr int kWindowMinHeight = 600;
// Height of the strip at the top of the page that the page leaves free for the window buttons.
inline constexpr int kTitleStripHeight = 40;

}  // namespace quorella::config
