// The recording store: the folder "recordings" in the per-user application data directory,
// holding per recording "{id}.mp3" (the audio) and "{id}.json" (the sidecar).
//
// Plain functions, no state in memory besides COUNTER; everything is read afresh from disk.
// Callable from any thread at the same time (command tasks, the mixing thread) and from several
// processes at once (the window, the command line): the only lock is the one a recording holds
// on its audio file while it records (files.hpp), which the other operations only test.
//
// Only regular files count: every file is opened without following a link and without waiting
// on a FIFO, and checked before it is read; a link, a FIFO or a folder named like a recording's
// file is no recording (never listed, read, exported or followed).
// Errors carry a code and the Spanish text shown to the user (audio/model/error.hpp).
//
// The application data directory is passed in (`app_data`), so tests and the window shell
// decide where it is; `data_dir()` gives the default from the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/model/error.hpp"
#include "audio/model/file_system.hpp"
#include "audio/model/records.hpp"
#include "audio/store/ages.hpp"
#include "audio/store/files.hpp"

namespace quorella::audio::store {

inline constexpr std::string_view APP_IDENTIFIER = "com.quorella.desktop";
inline constexpr std::string_view RECORDINGS_FOLDER = "recordings";

inline constexpr const char* TEXT_GONE = "Esa grabación ya no está en el equipo.";
inline constexpr const char* TEXT_IN_PROGRESS = "Esa grabación está en curso. Detenla antes.";
inline constexpr const char* TEXT_SAVE_FAILED = "No pudimos guardar el audio: ";

// Process-wide identifier counter: starts at 0 with each run, +1 per identifier made.
extern std::atomic<std::uint64_t> COUNTER;

// The per-user application data directory: $XDG_DATA_HOME (when absolute) or $HOME/.local/share,
// then "com.quorella.desktop". Not created here.
// Error (io): "No encontramos dónde guardar la grabación: {error}".
Result<std::filesystem::path> data_dir();

// The recordings directory "<app_data>/recordings", created every time it is resolved: missing
// parents with mode 0777 before the umask, the folder itself 0700 whatever the umask; a folder
// already there that belongs to this user loses any access of group and others (one of another
// user, or a link, is left as it is). Error (io): "No pudimos crear la carpeta de grabaciones:
// {error}".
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

// Writes "{id}.json" whole and durably: the text goes to "{id}.json.tmp" (mode 0600, never through
// a link), which is synced (fsync), then replaces "{id}.json" by a rename, and the folder is synced
// so the new name is on the disk. Readers, crashes and power cuts only ever meet a complete
// sidecar: the previous one until the save has returned, this one after.
// `files`: where it is written (none: the operating system's).
// Error (io): "No pudimos anotar la grabación: {error}".
Result<void> save_meta(const std::filesystem::path& dir, const RecordingMeta& meta,
                       const std::shared_ptr<FileSystem>& files = nullptr);

// Reads "{id}.json" (the identifier given, not the one inside) and sets `bytes` from the size
// of "{id}.mp3" (0 when it is not a regular file). Errors: not_found "Esa grabación ya no está en el
// equipo." (unreadable), io "La ficha de la grabación no se pudo leer: {error}" (not a valid record).
Result<RecordingMeta> read_meta(const std::filesystem::path& dir, std::string_view id);

// Resolves dir(app_data), then deletes "{id}.mp3", "{id}.json" and "{id}.json.tmp" (see
// remove_files), ignoring failures of the deletions. Errors: those of `dir`; busy
// (TEXT_IN_PROGRESS) while the recording is in progress, in this process or another.
Result<void> remove(const std::filesystem::path& app_data, std::string_view id);

// Unlinks the names "{id}.mp3", "{id}.json" and "{id}.json.tmp", whatever they are (a link goes,
// never what it points to; a FIFO goes without being opened) except folders; no lock is tested.
void remove_files(const std::filesystem::path& dir, std::string_view id);

// True when "{id}.mp3" or "{id}.json" is a regular file.
bool exists(const std::filesystem::path& dir, std::string_view id);

// True while the recording is being made, by this process or another one (its recorder holds
// the lock of its audio file).
bool in_progress(const std::filesystem::path& dir, std::string_view id);

// The mark of a new recording: creates "{id}.mp3" (0600) and takes its lock, held until the
// returned object is released or destroyed, or the process ends. Error (io).
Result<RecordingLock> lock_recording(const std::filesystem::path& dir, std::string_view id);

// The audio of a stored recording, for reading it and exporting it. Errors: not_found
// (TEXT_GONE) when "{id}.mp3" is not a regular file, busy (TEXT_IN_PROGRESS) while the recording
// is in progress.
Result<void> check_audio(const std::filesystem::path& dir, std::string_view id);
// The whole file. Errors: those of check_audio; io (TEXT_GONE) when reading fails.
Result<std::vector<std::uint8_t>> read_audio(const std::filesystem::path& dir, std::string_view id);
// Copies the file to `target`, created (0666 before the umask) or replaced. Errors: those of
// check_audio; io "No pudimos guardar el audio: {error}".
Result<void> copy_audio(const std::filesystem::path& dir, std::string_view id, const std::filesystem::path& target);

// A recording cut off before its normal stop (`finished` false) keeps the length of its last
// checkpoint, while its MP3 holds the audio up to its last write: counts the complete frames of
// "{id}.mp3" and, when they give another length, corrects `seconds` (and the sidecar, best
// effort). A file without a single complete frame at its start is no stream of this engine's:
// the record is returned unchanged. For a recording not in progress only.
RecordingMeta recover(const std::filesystem::path& dir, RecordingMeta meta);

// The recordings with audio (`bytes` > 0), newest `startedAtMs` first; equal start times keep
// the directory's order. Only "{id}.json" entries are considered (exact, case-sensitive), where
// {id} is valid text and the sidecar's own `id` is that same {id}; the
// recording in progress is left out; cut-off recordings go through `recover`. A failed read of
// the folder skips what it could not read and goes on.
// Error (io): "No pudimos leer las grabaciones guardadas: {error}".
Result<std::vector<RecordingMeta>> list(const std::filesystem::path& dir);

// True when `name` is valid UTF-8 (file stems that are not are no recordings).
bool is_text(std::string_view name);

// The clean-up of recordings older than 30 days lives in module ages.
using ages::prune;

}  // namespace quorella::audio::store
