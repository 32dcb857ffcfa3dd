// The update manifest ("latest.json"): parsing, the package for this platform, the offer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/updater/error.hpp"

namespace quorella::updater {

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package for this platform
  std::string signature;  // its minisign signature (base64 of the signature file)
};

// The keys this build looks for in "platforms", in order ("linux-x86_64-tar", "linux-x86_64" on
// x86-64 Linux).
std::vector<std::string> platform_keys();

// Any bytes in; the manifest's package is the first of `keys` in "platforms", or the top-level
// "url" and "signature" of a single-target manifest.
Expected<Manifest> parse_manifest(std::string_view text, const std::vector<std::string>& keys = platform_keys());

// The last segment of the URL's path ("quorella-0.2.0-linux-x86_64.tar.gz"), without query or
// fragment; empty when there is none.
std::string url_file_name(std::string_view url);

}  // namespace quorella::updater
