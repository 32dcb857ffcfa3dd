// The engine's file edge: the few file operations through which a recording reaches the disk
// (the MP3 file and the sidecar), and what makes them durable. The engine writes through a
// FileSystem so that its durability can be proved on one that forgets, as a power cut would,
// everything not yet synced (tests/support/fault_fs.hpp); the operating system's is
// `os_file_system()`.
//
// Errors are errno values. Threads: a FileSystem is called from any thread (the command threads
// and the mixing thread at once); a WritableFile by one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>

namespace quorella::audio {

// A file open for appending. Closed (without syncing) when released.
class WritableFile {
 public:
  struct Written {
    std::size_t bytes = 0;  // how much of the data reached the file
    int error = 0;          // 0 when all of it did
  };

  virtual ~WritableFile() = default;
  // Appends `size` bytes (retrying short writes); what was written before an error stays.
  virtual Written append(const void* data, std::size_t size) = 0;
  // fdatasync: the file's data (and its size) reach the disk. A file that cannot be synced (a
  // device such as /dev/null) counts as synced.
  virtual std::expected<void, int> sync_data() = 0;
  // fsync: data and every attribute.
  virtual std::expected<void, int> sync() = 0;
  // Closes the file; its error (a late write failure on some file systems) is returned.
  virtual std::expected<void, int> close() = 0;
};

class FileSystem {
 public:
  struct CreateOptions {
    bool follow_links = true;  // false: O_NOFOLLOW (never written through a link)
  };

  virtual ~FileSystem() = default;
  // Creates or truncates `path` for writing, mode 0600 whatever the umask (a regular file already
  // there is set to 0600; a device is left as it is).
  virtual std::expected<std::unique_ptr<WritableFile>, int> create(const std::filesystem::path& path,
                                                                   CreateOptions options) = 0;
  // rename(2): replaces `to` at once.
  virtual std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // unlink(2).
  virtual std::expected<void, int> remove(const std::filesystem::path& path) = 0;
  // fsync of a folder: the names created, renamed or removed in it reach the disk.
  virtual std::expected<void, int> sync_folder(const std::filesystem::path& folder) = 0;
};

// The operating system's files. One process-wide instance.
std::shared_ptr<FileSystem> os_file_system();

}  // namespace quorella::audio
