// The updater's HTTP side (libcurl): the manifest, and the package into an open file. Blocking;
// call from a worker thread. Only http and https, on redirects too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/updater/error.hpp"

namespace quorella::updater {

// The manifest's text, or none when the server answers 204 or 404 (no update published).
Expected<std::optional<std::string>> fetch_manifest(const std::string& url);

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> total)> started;  // once, before any piece
  std::function<void(std::uint64_t piece)> progress;                // per piece received
};

// Writes the body of `url` to `fd` (from its current offset). Refuses a body over `limit` bytes,
// a status outside 2xx, a transfer that ends early and a write that fails. `cancel` is polled.
Expected<std::uint64_t> download_to(const std::string& url, int fd, std::uint64_t limit, const DownloadEvents& events,
                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace quorella::updater
