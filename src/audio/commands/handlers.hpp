// The commands that work on recordings already on disk, and the small questions about the
// machine: pending_recordings, read_recording, save_recording, discard_recording,
// audio_windows, system_audio_backend, open_privacy_settings.
//
// Stateless functions; they do not look at the recording state, and may run at the same time
// as each other and as a recording (from the worker pool). `app_data` is the per-user
// application data directory; the store keeps its "recordings" folder there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/apps.hpp"
#include "audio/commands/router.hpp"
#include "audio/model/error.hpp"
#include "audio/model/records.hpp"

namespace quorella::audio {

inline constexpr const char* TEXT_INVALID_ID = "La grabación solicitada no es válida.";
inline constexpr const char* TEXT_GONE = "Esa grabación ya no está en el equipo.";
inline constexpr const char* TEXT_BAD_LOCATION = "No pudimos usar esa ubicación: ";
inline constexpr const char* TEXT_SAVE_FAILED = "No pudimos guardar el audio: ";
inline constexpr const char* TEXT_SETTINGS_FAILED = "No pudimos abrir Ajustes del sistema: ";

// The system-audio technology of this build: "pulse" on Linux.
inline constexpr const char* SYSTEM_AUDIO_BACKEND = "pulse";

// An identifier from the page is accepted only when it is not empty and made of "-", 0-9,
// a-f and A-F: it can never name another file or folder.
bool valid_recording_id(std::string_view id);

// Clears recordings older than 30 days (`now_ms`), then lists the store, newest first.
Result<std::vector<RecordingMeta>> pending_recordings(const std::filesystem::path& app_data, std::uint64_t now_ms);

// The whole "{id}.mp3". Errors: invalid_argument (TEXT_INVALID_ID), not_found (TEXT_GONE), io,
// busy while it is the recording in progress (store::read_audio).
Result<std::vector<std::uint8_t>> read_recording(const std::filesystem::path& app_data, std::string_view id);

// Asks `dialog` for a place (proposed "Quorella-grabacion-{id}.mp3", filter "Audio MP3" / "mp3")
// and copies "{id}.mp3" there. False when the user closed the dialog without choosing.
// Errors: invalid_argument (the id, TEXT_BAD_LOCATION), not_found, io (TEXT_SAVE_FAILED), busy
// while it is the recording in progress (checked before the dialog and again at the copy).
Result<bool> save_recording(const std::filesystem::path& app_data, std::string_view id, SaveDialog& dialog);

// Removes both files of the recording (missing files are not an error). Error: busy while it is
// the recording in progress.
Result<void> discard_recording(const std::filesystem::path& app_data, std::string_view id);

// The applications playing audio now (`apps` null: none). The command has no error: a listing
// that fails is said on stderr and answers an empty list.
std::vector<AudioWindow> audio_windows(ApplicationLister* apps);

std::string_view system_audio_backend();

// One program that can show the sound settings: its name (looked up in PATH) and its fixed
// arguments.
struct SettingsProgram {
  std::string program;
  std::vector<std::string> arguments;
};

// The desktop's sound settings: "gnome-control-center sound", else "pavucontrol".
std::vector<SettingsProgram> default_settings_programs();

// Starts the first program of `programs` found in PATH, without a shell and without waiting for
// it (a background thread reaps it), with `environment` ("NAME=value" each; none: this process's
// own). Error (unavailable): "No pudimos abrir Ajustes del sistema: {error}".
Result<void> open_privacy_settings(std::span<const SettingsProgram> programs,
                                   const std::optional<std::vector<std::string>>& environment = std::nullopt);
Result<void> open_privacy_settings(const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace quorella::audio
