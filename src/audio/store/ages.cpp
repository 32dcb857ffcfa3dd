#include "audio/store/ages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <system_error>

#include "audio/store/store.hpp"

namespace quorella::audio::ages {

namespace fs = std::filesystem;

namespace {

// The last change of a regular file (not through a link), in ms since the epoch.
std::optional<std::uint64_t> modified_ms(const struct stat& status) {
  const auto ms = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
  if (ms <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

void prune(const fs::path& dir, std::uint64_t now_ms) {
  auto names = store::names_in(dir);
  if (!names) return;
  std::map<std::string, Dates> dates;
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;  // only regular files
    const auto modified = modified_ms(status);
    if (ends_with(name, ".json.tmp")) {
      // A sidecar's temporary file left by a crash between writing and renaming it: not part of
      // any recording, removed once it is as old as a recording would be.
      if (modified && *modified < now_ms && now_ms - *modified > MAX_AGE_MS) ::unlink(path.c_str());
      continue;
    }
    const auto extension = fs::path(name).extension();
    const bool is_meta = extension == ".json";
    if (!is_meta && extension != ".mp3") continue;
    const std::string id = fs::path(name).stem().string();
    if (!store::is_text(id)) continue;
    Dates& known = dates[id];
    if (is_meta) {
      if (auto meta = store::read_meta(dir, id)) known.started = meta->startedAtMs;
    }
    if (modified) known.modified = known.modified ? std::max(*known.modified, *modified) : *modified;
  }
  for (const auto& [id, known] : dates) {
    // The later of the two: a start taken from a clock that was not set yet (1970) or files
    // copied with old dates alone never make a recording old.
    std::optional<std::uint64_t> reference = known.started;
    if (known.modified && (!reference || *known.modified > *reference)) reference = known.modified;
    if (!reference) continue;
    const std::uint64_t age = *reference >= now_ms ? 0 : now_ms - *reference;
    if (age > MAX_AGE_MS) store::remove_files(dir, id);
  }
}

}  // namespace quorella::audio::ages
