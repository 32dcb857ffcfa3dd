#include "audio/store/ages.hpp"

#include <chrono>
#include <map>
#include <string>
#include <system_error>

#include "audio/store/store.hpp"

namespace quorella::audio::ages {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> modified_ms(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto time = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(time).time_since_epoch());
  if (since.count() <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(since.count());
}

}  // namespace

void prune(const fs::path& dir, std::uint64_t now_ms) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  std::map<std::string, Dates> dates;
  for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) break;
    const fs::path& path = entries->path();
    const auto extension = path.extension();
    if (extension == ".tmp" && path.stem().extension() == ".json") {
      // A sidecar's temporary file left by a crash between writing and renaming it: not part of
      // any recording, removed once it is as old as a recording would be.
      const auto modified = modified_ms(*entries);
      if (modified && *modified < now_ms && now_ms - *modified > MAX_AGE_MS) {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
      continue;
    }
    const bool is_meta = extension == ".json";
    if (!is_meta && extension != ".mp3") continue;
    const std::string id = path.stem().string();
    if (!store::is_text(id)) continue;
    Dates& known = dates[id];
    if (is_meta) {
      if (auto meta = store::read_meta(dir, id)) known.started = meta->startedAtMs;
    }
    if (auto modified = modified_ms(*entries)) {
      known.modified = known.modified ? std::max(*known.modified, *modified) : *modified;
    }
  }
  for (const auto& [id, known] : dates) {
    const std::optional<std::uint64_t> reference = known.started ? known.started : known.modified;
    if (!reference) continue;
    const std::uint64_t age = *reference >= now_ms ? 0 : now_ms - *reference;
    if (age > MAX_AGE_MS) {
      std::error_code ignored;
      fs::remove(store::audio_path(dir, id), ignored);
      fs::remove(store::meta_path(dir, id), ignored);
      fs::remove(store::meta_temporary_path(dir, id), ignored);
    }
  }
}

}  // namespace quorella::audio::ages
