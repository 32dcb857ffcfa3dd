// Splits an operator-given command text into an argv, with single quotes, double quotes and
// backslash escapes like a POSIX shell, but without expanding or running anything.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace quorella_local {

// nullopt when a quote is left open.
std::optional<std::vector<std::string>> split_command(const std::string& text);

}  // namespace quorella_local
