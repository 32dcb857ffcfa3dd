/*
 * Gives the recording store its descriptor-level file work: opening and reading files, listing a
 * folder, marking a recording as in progress and measuring how much MP3 audio a file holds. The
 * mark is an flock on the audio file itself: `RecordingLock::take` holds it exclusively and
 * `locked` probes for it through a descriptor of its own. Descriptors are owned by FileHandle, so
 * early returns close them. Most helpers report failure as a plain errno value, while `take` turns
 * it into an io error with text for the user.
 */
#include "audio/store/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace quorella::audio::store {

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() { reset(); }

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second reset harmless; closing the old number again could hit a file opened
  // since.
  fd_ = -1;
}

std::expected<FileHandle, int> open_regular(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW refuses a link as
  // the last path component with ELOOP, reported below as ENOENT, like other non-regular files.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(errno == ELOOP ? ENOENT : errno);
  struct stat status {};
  // Checks the open descriptor, not the path, so the file examined is the one returned even if the
  // name is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) return std::unexpected(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(ENOENT);
  return file;
}

std::expected<std::string, int> read_all(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

bool is_regular(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The shared, non-blocking request fails with EWOULDBLOCK while `take`'s exclusive lock is held,
// yet two probes never block each other. A file that cannot be opened counts as not locked.
bool locked(const std::filesystem::path& audio) {
  auto file = open_regular(audio);
  if (!file) return false;
  while (::flock(file->get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK;
  }
  return false;  // the shared lock goes with the descriptor
}

std::expected<std::vector<std::string>, int> names_in(const std::filesystem::path& dir) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  constexpr int MAX_FAILURES_IN_A_ROW = 8;
  int failures = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      // The eighth failure in a row ends the listing, and the names gathered so far are returned.
      if (errno != 0 && ++failures < MAX_FAILURES_IN_A_ROW) continue;
      break;
    }
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(folder);
  return names;
}

Result<RecordingLock> RecordingLock::take(const std::filesystem::path& audio) {
  const auto failed = [](int code) {
    return failure(ErrorCode::io, "No se pudo crear el archivo de la grabación: " +
                                      std::error_code(code, std::generic_category()).message());
  };
  RecordingLock lock;
  // No O_TRUNC: existing audio stays intact. O_CLOEXEC matters because an flock lasts while any
  // copy of the descriptor is open, including one inherited by a child program.
  lock.file_ = FileHandle(::open(audio.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!lock.file_) return failed(errno);
  // Only a regular file can be a recording to the store; anything else (a device the caller
  // chose) needs no mark, and a shared device must not be locked.
  struct stat status {};
  if (::fstat(lock.file_.get(), &status) != 0) return failed(errno);
  if (!S_ISREG(status.st_mode)) {
    lock.file_.reset();
    return lock;
  }
  // The mode given to open applies only to a newly created file and is narrowed by the umask, so
  // an existing file is set here.
  if ((status.st_mode & 07777) != 0600 && ::fchmod(lock.file_.get(), 0600) != 0) return failed(errno);
  while (::flock(lock.file_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return failed(errno);
  }
  return lock;
}

namespace {

// Kilobits per second of Layer III by bitrate index: MPEG-1, then MPEG-2 and 2.5.
constexpr std::array<int, 15> MPEG1_KBPS = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<int, 15> MPEG2_KBPS = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr std::array<int, 3> MPEG1_RATES = {44100, 48000, 32000};

struct Frame {
  std::size_t bytes = 0;
  std::uint32_t samples = 0;
  std::uint32_t rate = 0;
};

// The Layer III frame whose header is `h`, or none (no sync, another layer, free format or a
// reserved value).
std::optional<Frame> frame_at(const unsigned char* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = (h[1] >> 1) & 3;    // 1: Layer III
  const int bitrate_index = h[2] >> 4;
  const int rate_index = (h[2] >> 2) & 3;
  const int padding = (h[2] >> 1) & 1;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
  const bool mpeg1 = version == 3;
  const int kbps = (mpeg1 ? MPEG1_KBPS : MPEG2_KBPS)[static_cast<std::size_t>(bitrate_index)];
  // MPEG-2 halves the table's rate and MPEG-2.5 quarters it: 44100, 22050, 11025.
  const int rate = MPEG1_RATES[static_cast<std::size_t>(rate_index)] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
  Frame frame;
  // Integer division drops the fraction: MPEG-1 at 128 kbps and 44100 Hz gives 417 bytes, or 418
  // with padding.
  frame.bytes = static_cast<std::size_t>((mpeg1 ? 144'000 : 72'000) * kbps / rate + padding);
  frame.samples = mpeg1 ? 1152 : 576;
  frame.rate = static_cast<std::uint32_t>(rate);
  return frame;
}

}  // namespace

// Counts whole frames from the descriptor's current position and stops at the first bytes that are
// not a frame header. A change of sample rate also ends the count, so `samples` divided by `rate`
// is a valid duration.
std::expected<FramesHeld, int> count_frames(int fd) {
  FramesHeld held;
  std::vector<unsigned char> buffer;
  std::size_t at = 0;  // where the next frame starts in `buffer`
  bool ended = false;
  for (;;) {
    while (buffer.size() - at >= 4) {
      const auto frame = frame_at(buffer.data() + at);
      if (!frame || (held.rate != 0 && frame->rate != held.rate)) return held;
      if (buffer.size() - at < frame->bytes) break;  // whole only once its last byte is there
      held.rate = frame->rate;
      held.samples += frame->samples;
      ++held.frames;
      at += frame->bytes;
    }
    if (ended) return held;
    // The unread tail moves to the front; the next block goes after it.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    at = 0;
    const std::size_t had = buffer.size();
    buffer.resize(had + 65536);
    ssize_t got;
    do got = ::read(fd, buffer.data() + had, 65536);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno);
    // Drops the zero-filled space the read did not use, so it is not parsed as audio.
    buffer.resize(had + static_cast<std::size_t>(got));
    ended = got == 0;
  }
}

}  // namespace quorella::audio::store
