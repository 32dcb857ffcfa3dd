// The store's files as the operating system sees them: opened for reading only when they are
// regular files reached without following a link and without blocking (a FIFO, a device, a
// folder or a symbolic link named like a recording is no recording), the lock that marks a
// recording in progress, and the count of the complete MP3 frames a file holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/model/error.hpp"

namespace quorella::audio::store {

// An open file descriptor, closed with its owner. Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` for reading when it is a regular file: never through a symbolic link
// (O_NOFOLLOW), never waiting on a FIFO (O_NONBLOCK), checked with fstat. The error is an errno
// value; ENOENT also for a file that is there but not a regular file.
std::expected<FileHandle, int> open_regular(const std::filesystem::path& path);

// Reads what remains of an open file. The error is an errno value.
std::expected<std::string, int> read_all(int fd);

// True when a file of `path` (not through a link) is a regular file.
bool is_regular(const std::filesystem::path& path);

// True when the recording whose audio is `audio` is being recorded right now, by this process or
// another one: its recorder holds the file's lock (see RecordingLock).
bool locked(const std::filesystem::path& audio);

// The names in a folder ("." and ".." left out). A read of the folder that fails is skipped and
// the reading goes on (up to a few failures in a row); the error is an errno value when the
// folder cannot be opened.
std::expected<std::vector<std::string>, int> names_in(const std::filesystem::path& dir);

// The mark of a recording in progress: an exclusive flock(2) on its audio file, held from before
// the file is first written until the recording has ended. The kernel drops it when the
// recording process ends in any way, so a recording cut off by a crash is free again at once.
// Other users of the store only ever test the lock (a shared, non-blocking attempt released at
// once), so they never wait for a recording nor stand in each other's way.
class RecordingLock {
 public:
  RecordingLock() = default;
  // Creates the audio file (mode 0600) when it does not exist yet and takes the lock.
  // Errors (io): "No se pudo crear el archivo de la grabación: {error}".
  static Result<RecordingLock> take(const std::filesystem::path& audio);

  bool held() const { return static_cast<bool>(file_); }
  void release() { file_.reset(); }

 private:
  FileHandle file_;
};

// What the complete MP3 frames at the start of a file hold.
struct FramesHeld {
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;  // decoded samples: 1152 per MPEG-1 Layer III frame
  std::uint32_t rate = 0;     // 0 when there is no complete frame
  double seconds() const { return rate == 0 ? 0.0 : static_cast<double>(samples) / rate; }
};

// Walks the Layer III frame headers from the start of the open file and counts the frames that
// are whole in it; stops at the first byte that does not start a frame (a frame cut off by a
// crash, anything else). The error is an errno value.
std::expected<FramesHeld, int> count_frames(int fd);

}  // namespace quorella::audio::store
