// The recording store: the folder "recordings" in the per-user application data directory,
// holding per recording "{id}.mp3" (the audio) and "{id}.json" (the sidecar).
//
// Plain functions, no state in memory besides COUNTER; everything is read afresh from disk.
// No locks: callable from any thread at the same time (command tasks, the mixing thread).
// Errors carry a code and the Spanish text shown to the user (audio/model/error.hpp).
//
// The application data directory is passed in (`app_data`), so tests and the window shell
// decide where it is; `data_dir()` gives the default from the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio/model/error.hpp"
#include "audio/model/records.hpp"
#include "audio/store/ages.hpp"

namespace quorella::audio::store {

inline constexpr std::string_view APP_IDENTIFIER = "com.quorella.desktop";
inline constexpr std::string_view RECORDINGS_FOLDER = "recordings";

// Process-wide identifier counter: starts at 0 with each run, +1 per identifier made.
extern std::atomic<std::uint64_t> COUNTER;

// The per-user application data directory: $XDG_DATA_HOME (when absolute) or $HOME/.local/share,
// then "com.quorella.desktop". Not created here.
// Error (io): "No encontramos dónde guardar la grabación: {error}".
Result<std::filesystem::path> data_dir();

// The recordings directory "<app_data>/recordings", created with any missing parents (mode 0777
// before the umask) every time it is resolved. Error (io): "No pudimos crear la carpeta de
// grabaciones: {error}".
Result<std::filesystem::path> dir(const std::filesystem::path& app_data);
// Same, for the default data directory (its error is returned as is).
Result<std::filesystem::path> dir();

// Wall-clock milliseconds since the Unix epoch; 0 when the clock is before the epoch.
std::uint64_t now_ms();

// A fresh identifier "<ms hex>-<counter hex>" (lower case, no leading zeros), e.g. a start at
// 1 700 000 000 000 ms as the first recording of the run gives "18bcfe56800-0". Thread-safe.
std::string new_id(std::uint64_t started_ms);

std::filesystem::path audio_path(const std::filesystem::path& dir, std::string_view id);
std::filesystem::path meta_path(const std::filesystem::path& dir, std::string_view id);
// "{id}.json.tmp": where save_meta writes before it renames; removed with the recording.
std::filesystem::path meta_temporary_path(const std::filesystem::path& dir, std::string_view id);

// `seconds` as the sidecar writes it: the shortest text that reads back to the same value,
// always with a fraction ("0.0", "12.5", "3600.000020833333"); exponent form only below 1e-5
// or from 1e16 on.
std::string seconds_text(double seconds);

// The sidecar text: the five members `id`, `startedAtMs`, `seconds` (always with a fraction:
// 0.0), `finished`, `systemAudio`, two-space indent, no newline at the end; no `bytes`.
std::string meta_text(const RecordingMeta& meta);

// Parses a sidecar text. The five members are required, once each; `bytes` is accepted and
// discarded; others are ignored. The error is the JSON reader's description.
std::expected<RecordingMeta, std::string> parse_meta(std::string_view text);

// Writes "{id}.json" whole: the text goes to "{id}.json.tmp", which then replaces "{id}.json" by
// a rename, so readers and crashes only ever meet a complete sidecar.
// Error (io): "No pudimos anotar la grabación: {error}".
Result<void> save_meta(const std::filesystem::path& dir, const RecordingMeta& meta);

// Reads "{id}.json" (the identifier given, not the one inside) and sets `bytes` from the size
// of "{id}.mp3" (0 when it cannot be read). Errors: not_found "Esa grabación ya no está en el
// equipo." (unreadable), io "La ficha de la grabación no se pudo leer: {error}" (not a valid record).
Result<RecordingMeta> read_meta(const std::filesystem::path& dir, std::string_view id);

// Resolves dir(app_data), then deletes "{id}.mp3" and "{id}.json", ignoring failures of the
// deletions. Errors: only those of `dir`.
Result<void> remove(const std::filesystem::path& app_data, std::string_view id);

// The readable recordings with audio (`bytes` > 0), newest `startedAtMs` first; equal start
// times keep the directory's order. Only "*.json" entries are considered (exact, case-sensitive).
// Error (io): "No pudimos leer las grabaciones guardadas: {error}".
Result<std::vector<RecordingMeta>> list(const std::filesystem::path& dir);

// True when `name` is valid UTF-8 (file stems that are not are no recordings).
bool is_text(std::string_view name);

// The clean-up of recordings older than 30 days lives in module ages.
using ages::prune;

}  // namespace quorella::audio::store
