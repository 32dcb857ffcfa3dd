// The page files embedded in this executable: the built user interface, or the small built-in
// page when the build has no user interface.
#pragma once

#include "shell/assets.hpp"

namespace quorella::shell {
extern const AssetTable kPageAssets;
}  // namespace quorella::shell
