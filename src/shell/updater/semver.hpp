// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) and their precedence. Pure functions of
// their input: safe to call with any bytes (the manifest's version comes from the network).
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorella::updater {

struct SemVer {
  // Numeric parts keep their digits (no leading zeros), so any length compares correctly.
  std::string major, minor, patch;
  std::vector<std::string> pre;  // pre-release identifiers, empty for a release
  std::string build;             // build metadata, ignored by precedence
};

// Strict form: no "v" prefix, no leading zeros in numeric parts, identifiers of [0-9A-Za-z-].
// At most 256 characters.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numeric parts numerically, a pre-release below its release, pre-release
// identifiers one by one (numeric below alphanumeric, numbers numerically, text in ASCII order,
// a shorter list below a longer one it starts). Build metadata does not count.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// True when `candidate` parses and has higher precedence than `running` (which must parse too).
bool is_newer(std::string_view candidate, std::string_view running);

}  // namespace quorella::updater
