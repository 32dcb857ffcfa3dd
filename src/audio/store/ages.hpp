// The clean-up of the recording store: removes recordings more than 30 days old.
//
// A recording's age runs from the later of its sidecar's `startedAtMs` (when the sidecar is
// readable) and the latest modification of its files (".mp3", ".json"): a recording started while
// the clock was not set yet (1970) is as young as its files. Only regular files count (links,
// FIFOs and folders are left alone). Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorella::audio::ages {

inline constexpr std::uint64_t MAX_AGE_MS = 2'592'000'000;  // 30 days

// What the clean-up knows of one identifier while it scans the folder.
struct Dates {
  std::optional<std::uint64_t> started;   // startedAtMs of a readable sidecar
  std::optional<std::uint64_t> modified;  // latest modification of its files, ms since the epoch
};

// Removes ("{id}.mp3", then "{id}.json") every recording of `dir` whose reference time is more
// than 30 days before `now_ms` (strictly; a time in the future counts as age 0). Every failure
// is skipped; an unreadable directory does nothing. A sidecar's leftover temporary file
// ("{id}.json.tmp", from a crash in the middle of a save) goes by its own modification time.
void prune(const std::filesystem::path& dir, std::uint64_t now_ms);

}  // namespace quorella::audio::ages
