// The version this program reports and updates from.
#pragma once

#include <string>

namespace quorella::config {

// The build's version (identity.hpp), unless a release stamped another into the executable's
// section ".quorella_version" (scripts/release --version: one build published under another
// version, as the update tests do). A stamp that is not a version's characters is ignored.
std::string running_version();

}  // namespace quorella::config
