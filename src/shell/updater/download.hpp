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

// Resuming a download: what the file already holds, and what the server said about it.
struct Resume {
  // In: the bytes already in the file (0: from the start), the validator (ETag, else
  // Last-Modified) and the whole length they came with. Only resumed with a validator.
  std::uint64_t offset = 0;
  std::string validator;
  std::uint64_t total = 0;
  // Out, once the server's answer starts: its validator and whole length (when it said them).
  std::string remote_validator;
  std::optional<std::uint64_t> remote_total;
  bool interrupted = false;  // the transfer broke off after some bytes: it may resume
  bool stale = false;        // the server sent a range of another version of the file
  // Called once the answer starts, before its first byte is written (to remember the above).
  std::function<void(const Resume&)> answered;
};

// Writes the body of `url` to `fd` (from its current offset). Refuses a body over `limit` bytes,
// a status outside 2xx, a transfer that ends early and a write that fails. `cancel` is polled.
// With `resume` and an offset, asks for the rest only (Range, If-Range with the validator): a
// matching 206 is appended; a 200 (the server ignored the range, or the file changed) empties
// the file and starts over; a range that does not fit the file is refused as stale. Answers the
// length the file now holds; the progress events count the bytes already there as one piece.
Expected<std::uint64_t> download_to(const std::string& url, int fd, std::uint64_t limit, const DownloadEvents& events,
                                    const std::atomic<bool>* cancel = nullptr, Resume* resume = nullptr);

}  // namespace quorella::updater
