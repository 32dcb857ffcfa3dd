#include "audio/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

namespace quorella::audio::store {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> COUNTER{0};

namespace {

std::string os_error(int code) {
  return std::error_code(code, std::generic_category()).message();
}

std::string hex(std::uint64_t value) {
  char text[20];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, 16);
  (void)ec;
  return std::string(text, end);
}

// Reads a whole regular file (never through a link, never waiting on a FIFO); the error is an
// errno value.
std::expected<std::string, int> read_file(const fs::path& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(file.error());
  return read_all(file->get());
}

// Strips nlohmann's "[json.exception.parse_error.101] " prefix from a reader message.
std::string reader_message(const char* what) {
  std::string text(what);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

Result<fs::path> data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / APP_IDENTIFIER;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && fs::path(home).is_absolute()) {
    return fs::path(home) / ".local" / "share" / APP_IDENTIFIER;
  }
  return failure(ErrorCode::io, std::string("No encontramos dónde guardar la grabación: ") +
                                     "no se conoce la carpeta personal del usuario (HOME)");
}

Result<fs::path> dir(const fs::path& app_data) {
  const auto failed = [](const std::string& why) {
    return failure(ErrorCode::io, "No pudimos crear la carpeta de grabaciones: " + why);
  };
  fs::path recordings = app_data / RECORDINGS_FOLDER;
  std::error_code ec;
  fs::create_directories(app_data, ec);  // the parents: mode 0777 before the umask
  if (ec) return failed(ec.message());
  // The folder itself is for its user only. One made here is set to 0700 whatever the umask;
  // one that was there is tightened when it is a folder of this user (a link the user made, or
  // a folder of someone else, is left as it is).
  const bool made = ::mkdir(recordings.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return failed(os_error(errno));
  struct stat status {};
  if (::lstat(recordings.c_str(), &status) != 0) return failed(os_error(errno));
  if (S_ISDIR(status.st_mode)) {
    const mode_t mode = status.st_mode & 07777;
    const mode_t wanted = made ? 0700 : mode & ~mode_t{077};
    if (status.st_uid == ::geteuid() && mode != wanted && ::chmod(recordings.c_str(), wanted) != 0) {
      return failed(os_error(errno));
    }
  } else if (!fs::is_directory(recordings, ec)) {
    return failed(os_error(ENOTDIR));
  }
  return recordings;
}

Result<fs::path> dir() {
  auto base = data_dir();
  if (!base) return std::unexpected(base.error());
  return dir(*base);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

std::string new_id(std::uint64_t started_ms) {
  const std::uint64_t count = COUNTER.fetch_add(1);
  return hex(started_ms) + "-" + hex(count);
}

fs::path audio_path(const fs::path& directory, std::string_view id) {
  return directory / (std::string(id) + ".mp3");
}

fs::path meta_path(const fs::path& directory, std::string_view id) {
  return directory / (std::string(id) + ".json");
}

std::string seconds_text(double seconds) {
  if (!std::isfinite(seconds)) return "null";
  // Shortest text that reads back to the same value: plain digits for everyday magnitudes,
  // exponent form only for the very small or very large; always with a fraction (0.0, 12.5).
  const double magnitude = std::fabs(seconds);
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
  char text[64];
  auto [end, ec] = plain ? std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed)
                         : std::to_chars(text, text + sizeof text, seconds, std::chars_format::scientific);
  if (ec != std::errc()) return Json(seconds).dump();
  std::string result(text, end);
  if (result.find_first_of(".e") == std::string::npos) result += ".0";
  return result;
}

fs::path meta_temporary_path(const fs::path& directory, std::string_view id) {
  fs::path path = meta_path(directory, id);
  path += ".tmp";
  return path;
}

std::string meta_text(const RecordingMeta& meta) {
  std::string text = "{\n  \"id\": ";
  text += Json(meta.id).dump(-1, ' ', false, Json::error_handler_t::replace);
  text += ",\n  \"startedAtMs\": " + std::to_string(meta.startedAtMs);
  text += ",\n  \"seconds\": " + seconds_text(meta.seconds);
  text += std::string(",\n  \"finished\": ") + (meta.finished ? "true" : "false");
  text += std::string(",\n  \"systemAudio\": ") + (meta.systemAudio ? "true" : "false");
  text += "\n}";
  return text;
}

std::expected<RecordingMeta, std::string> parse_meta(std::string_view text) {
  std::set<std::string> seen;
  std::string duplicate;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(reader_message(error.what()));
  }
  if (!json.is_object()) return std::unexpected(std::string("expected a JSON object"));

  static constexpr const char* REQUIRED[] = {"id", "startedAtMs", "seconds", "finished", "systemAudio"};
  if (!duplicate.empty()) {
    for (const char* name : REQUIRED) {
      if (duplicate == name) return std::unexpected("duplicate field `" + duplicate + "`");
    }
  }
  for (const char* name : REQUIRED) {
    if (!json.contains(name)) return std::unexpected(std::string("missing field `") + name + "`");
  }
  const auto& id = json["id"];
  const auto& started = json["startedAtMs"];
  const auto& seconds = json["seconds"];
  const auto& finished = json["finished"];
  const auto& system_audio = json["systemAudio"];
  if (!id.is_string()) return std::unexpected(std::string("invalid type for `id`: expected a string"));
  if (!started.is_number_unsigned()) {
    return std::unexpected(std::string("invalid type for `startedAtMs`: expected an unsigned integer"));
  }
  if (!seconds.is_number()) return std::unexpected(std::string("invalid type for `seconds`: expected a number"));
  if (!finished.is_boolean()) return std::unexpected(std::string("invalid type for `finished`: expected a boolean"));
  if (!system_audio.is_boolean()) {
    return std::unexpected(std::string("invalid type for `systemAudio`: expected a boolean"));
  }

  RecordingMeta meta;
  meta.id = id.get<std::string>();
  meta.startedAtMs = started.get<std::uint64_t>();
  meta.seconds = seconds.get<double>();
  meta.finished = finished.get<bool>();
  meta.systemAudio = system_audio.get<bool>();
  return meta;
}

Result<void> save_meta(const fs::path& directory, const RecordingMeta& meta, const std::shared_ptr<FileSystem>& files) {
  // The text goes to "{id}.json.tmp" first and replaces "{id}.json" by a rename, so the sidecar is
  // always whole: a crash, a kill or a concurrent reader in the middle of a save meets the
  // previous version, never an empty or half-written file (which would hide the recording).
  // The temporary file is synced before the rename (else a power cut could leave the new name
  // over an empty file) and the folder after it (else the old name could come back).
  FileSystem& edge = files ? *files : *os_file_system();
  const std::string text = meta_text(meta);
  const fs::path target = meta_path(directory, meta.id);
  const fs::path temporary = meta_temporary_path(directory, meta.id);
  const auto failed = [](int code) {
    return failure(ErrorCode::io, "No pudimos anotar la grabación: " + os_error(code != 0 ? code : EIO));
  };
  // For its user only (0600 whatever the umask), and never written through a link.
  auto file = edge.create(temporary, FileSystem::CreateOptions{.follow_links = false});
  if (!file) return failed(file.error());
  int code = 0;
  if (const auto written = (*file)->append(text.data(), text.size()); written.bytes != text.size()) {
    code = written.error != 0 ? written.error : EIO;
  } else if (auto synced = (*file)->sync(); !synced) {
    code = synced.error();
  }
  if (auto closed = (*file)->close(); !closed && code == 0) code = closed.error();
  if (code == 0) {
    if (auto renamed = edge.rename(temporary, target); !renamed) code = renamed.error();
    else if (auto folder = edge.sync_folder(directory); !folder) return failed(folder.error());
    else return {};
  }
  (void)edge.remove(temporary);
  return failed(code);
}

Result<RecordingMeta> read_meta(const fs::path& directory, std::string_view id) {
  auto text = read_file(meta_path(directory, id));
  if (!text) return failure(ErrorCode::not_found, "Esa grabación ya no está en el equipo.");
  auto meta = parse_meta(*text);
  if (!meta) return failure(ErrorCode::io, "La ficha de la grabación no se pudo leer: " + meta.error());
  struct stat status {};
  const bool audio = ::lstat(audio_path(directory, id).c_str(), &status) == 0 && S_ISREG(status.st_mode);
  meta->bytes = audio ? static_cast<std::uint64_t>(status.st_size) : 0;
  return *std::move(meta);
}

bool exists(const fs::path& directory, std::string_view id) {
  return is_regular(audio_path(directory, id)) || is_regular(meta_path(directory, id));
}

bool in_progress(const fs::path& directory, std::string_view id) { return locked(audio_path(directory, id)); }

Result<RecordingLock> lock_recording(const fs::path& directory, std::string_view id) {
  return RecordingLock::take(audio_path(directory, id));
}

namespace {

// The audio of a recording that is on disk and not being recorded, open for reading.
Result<FileHandle> open_audio(const fs::path& directory, std::string_view id) {
  const auto path = audio_path(directory, id);
  auto file = open_regular(path);
  if (!file) return failure(ErrorCode::not_found, TEXT_GONE);
  if (locked(path)) return failure(ErrorCode::busy, TEXT_IN_PROGRESS);
  return *std::move(file);
}

}  // namespace

Result<void> check_audio(const fs::path& directory, std::string_view id) {
  auto file = open_audio(directory, id);
  if (!file) return std::unexpected(file.error());
  return {};
}

Result<std::vector<std::uint8_t>> read_audio(const fs::path& directory, std::string_view id) {
  auto file = open_audio(directory, id);
  if (!file) return std::unexpected(file.error());
  auto text = read_all(file->get());
  if (!text) return failure(ErrorCode::io, TEXT_GONE);
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

Result<void> copy_audio(const fs::path& directory, std::string_view id, const fs::path& target) {
  auto file = open_audio(directory, id);
  if (!file) return std::unexpected(file.error());
  const auto failed = [](int code) { return failure(ErrorCode::io, TEXT_SAVE_FAILED + os_error(code)); };
  FileHandle out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!out) return failed(errno);
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(file->get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const ssize_t put = ::write(out.get(), chunk + at, static_cast<std::size_t>(got - at));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return failed(errno);
      at += put;
    }
  }
  if (::close(out.release()) != 0) return failed(errno);
  return {};
}

Result<void> remove(const fs::path& app_data, std::string_view id) {
  auto directory = dir(app_data);
  if (!directory) return std::unexpected(directory.error());
  if (in_progress(*directory, id)) return failure(ErrorCode::busy, TEXT_IN_PROGRESS);
  remove_files(*directory, id);
  return {};
}

void remove_files(const fs::path& directory, std::string_view id) {
  // unlink(2) takes the name, whatever it is (a link, not what it points to; a FIFO without
  // opening it), and refuses folders.
  for (const auto& path : {audio_path(directory, id), meta_path(directory, id), meta_temporary_path(directory, id)}) {
    ::unlink(path.c_str());
  }
}

RecordingMeta recover(const fs::path& directory, RecordingMeta meta) {
  auto file = open_regular(audio_path(directory, meta.id));
  if (!file) return meta;
  auto held = count_frames(file->get());
  if (!held || held->frames == 0) return meta;  // not an MP3 stream of ours: left as it is
  const double seconds = held->seconds();
  if (seconds == meta.seconds) return meta;
  meta.seconds = seconds;
  (void)save_meta(directory, meta);  // listed right in any case; written again next time
  return meta;
}

bool is_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t point;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; point = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; point = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; point = c & 0x07; }
    else return false;
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    if (point < MIN[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

Result<std::vector<RecordingMeta>> list(const fs::path& directory) {
  // The names are read first: a sidecar corrected on the way is renamed into place, which must
  // not meet a folder read still in progress.
  auto names = names_in(directory);
  if (!names) return failure(ErrorCode::io, "No pudimos leer las grabaciones guardadas: " + os_error(names.error()));
  std::vector<RecordingMeta> found;
  for (const auto& name : *names) {
    const fs::path path(name);
    if (path.extension() != ".json") continue;
    const std::string id = path.stem().string();
    if (!is_text(id)) continue;
    auto meta = read_meta(directory, id);
    if (!meta || meta->bytes == 0 || meta->id != id) continue;
    if (!meta->finished) {
      if (in_progress(directory, id)) continue;  // shown by the recording itself, not as stored
      *meta = recover(directory, std::move(*meta));
    }
    found.push_back(std::move(*meta));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const RecordingMeta& a, const RecordingMeta& b) { return a.startedAtMs > b.startedAtMs; });
  return found;
}

}  // namespace quorella::audio::store
