/*
 * Does the work behind the commands that need no recording state: listing, reading, saving and
 * discarding stored recordings, listing applications, and opening the system's sound settings. The
 * recording functions that take an id validate it first and then leave the files to the store,
 * passing its errors on unchanged. Opening the settings looks for the first installed program in
 * an ordered list, spawns it and returns without waiting for it to end.
 */
#include "audio/commands/handlers.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "audio/store/store.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quorella::audio {

// Checks the characters, not the layout: "3f2a-01" passes and so does "-", while "../x" fails at
// its first dot. No dot or path separator therefore reaches the store or the proposed file name
// through an id.
bool valid_recording_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<RecordingMeta>> pending_recordings(const std::filesystem::path& app_data, std::uint64_t now_ms) {
  auto dir = store::dir(app_data);
  if (!dir) return std::unexpected(dir.error());
  // Pruning comes first, so the list is read from what is left.
  store::prune(*dir, now_ms);
  return store::list(*dir);
}

Result<std::vector<std::uint8_t>> read_recording(const std::filesystem::path& app_data, std::string_view id) {
  if (!valid_recording_id(id)) return failure(ErrorCode::invalid_argument, TEXT_INVALID_ID);
  auto dir = store::dir(app_data);
  if (!dir) return std::unexpected(dir.error());
  return store::read_audio(*dir, id);
}

Result<bool> save_recording(const std::filesystem::path& app_data, std::string_view id, SaveDialog& dialog) {
  if (!valid_recording_id(id)) return failure(ErrorCode::invalid_argument, TEXT_INVALID_ID);
  auto dir = store::dir(app_data);
  if (!dir) return std::unexpected(dir.error());
  // Checked before the dialog opens, so the user is not asked for a place for a recording that
  // cannot be copied.
  if (auto stored = store::check_audio(*dir, id); !stored) return std::unexpected(stored.error());

  const std::string proposed = "Quorella-grabacion-" + std::string(id) + ".mp3";
  auto chosen = dialog.ask(proposed, "Audio MP3", "mp3");
  // No choice is not an error: false tells the caller that nothing was written.
  if (!chosen) return false;
  // A relative path would be resolved against the process's working directory, which the user did
  // not pick.
  if (chosen->empty() || !chosen->is_absolute()) {
    return failure(ErrorCode::invalid_argument, TEXT_BAD_LOCATION + std::string("no es una ruta de archivo local (") + chosen->string() + ")");
  }
  if (auto copied = store::copy_audio(*dir, id, *chosen); !copied) return std::unexpected(copied.error());
  return true;
}

Result<void> discard_recording(const std::filesystem::path& app_data, std::string_view id) {
  if (!valid_recording_id(id)) return failure(ErrorCode::invalid_argument, TEXT_INVALID_ID);
  return store::remove(app_data, id);
}

// A failed listing is logged and answered like an empty one, so callers cannot tell the two apart.
std::vector<AudioWindow> audio_windows(ApplicationLister* apps) {
  if (apps == nullptr) return {};
  auto listed = apps->audio_windows();
  if (!listed) {
    std::fprintf(stderr, "[audio] %s\n", listed.error().text.c_str());
    return {};
  }
  return std::move(*listed);
}

std::string_view system_audio_backend() { return SYSTEM_AUDIO_BACKEND; }

// The order is the preference: the first program found is the one opened.
std::vector<SettingsProgram> default_settings_programs() {
  return {{"gnome-control-center", {"sound"}}, {"pavucontrol", {}}};
}

namespace {

// The program's full path in PATH, when it exists and may be executed.
std::optional<std::string> find_in_path(const std::string& program) {
  // A name with a slash is already a path and is not searched for, as in a shell.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty PATH entry stands for the current folder: "/usr/bin::/bin" is tried as /usr/bin, .
    // and /bin.
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<void> open_privacy_settings(std::span<const SettingsProgram> programs,
                                   const std::optional<std::vector<std::string>>& environment) {
  std::vector<std::string> variables;
  // Copied because posix_spawn wants mutable char pointers. The strings must not move once their
  // addresses are in envp, so `variables` is complete before the loop below.
  if (environment) variables = *environment;
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string names;
  for (const auto& candidate : programs) {
    auto path = find_in_path(candidate.program);
    if (!path) {
      // With neither default program installed, the text reads "no encontramos
      // gnome-control-center ni pavucontrol en el equipo".
      names += names.empty() ? candidate.program : " ni " + candidate.program;
      continue;
    }
    std::vector<std::string> args;
    args.push_back(candidate.program);
    for (const auto& argument : candidate.arguments) args.push_back(argument);
    std::vector<char*> argv;
    // Collected only after `args` is full: growing that vector could move its strings and leave
    // dangling pointers.
    for (auto& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int status = ::posix_spawn(&pid, path->c_str(), nullptr, nullptr, argv.data(), environment ? envp.data() : environ);
    // posix_spawn returns the error number itself, hence strerror(status) and not errno. A program
    // that is found but cannot be spawned ends the search; later candidates are not tried.
    if (status != 0) return failure(ErrorCode::unavailable, TEXT_SETTINGS_FAILED + std::string(std::strerror(status)));
    // Not waited for; a background thread reaps it when it ends.
    std::thread([pid] {
      int ignored = 0;
      // A signal can interrupt waitpid before the child has ended; the wait is then repeated, or
      // the child would stay a zombie.
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
  if (names.empty()) names = "ningún programa";
  return failure(ErrorCode::unavailable, TEXT_SETTINGS_FAILED + std::string("no encontramos ") + names + " en el equipo");
}

Result<void> open_privacy_settings(const std::optional<std::vector<std::string>>& environment) {
  // Kept in a local because the overload takes a span, which does not own the programs it refers
  // to.
  const auto programs = default_settings_programs();
  return open_privacy_settings(programs, environment);
}

}  // namespace quorella::audio
