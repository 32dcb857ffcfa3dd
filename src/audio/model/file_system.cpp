/*
 * Carries out the engine's file operations with POSIX calls, handing each reported failure back as
 * its errno value. create opens a descriptor and gives it to an OsFile, which owns it until
 * close() or destruction. Writing and renaming do not sync by themselves: for a durable
 * replacement, sync the file before the rename and its folder after it.
 */
#include "audio/model/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace quorella::audio {

namespace {

// A file that cannot be synced (a pipe, a character device) has nothing waiting for the disk.
std::expected<void, int> synced(int result) {
  // Reads errno, so it must directly follow the sync call, before another call can change the
  // value.
  if (result == 0 || errno == EINVAL || errno == EROFS) return {};
  return std::unexpected(errno);
}

class OsFile final : public WritableFile {
 public:
  explicit OsFile(int fd) : fd_(fd) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Written append(const void* data, std::size_t size) override {
    Written written;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (written.bytes < size) {
      const ssize_t put = ::write(fd_, bytes + written.bytes, size - written.bytes);
      if (put < 0 && errno == EINTR) continue;
      // A return of 0 is reported as EIO, since retrying it could loop forever; bytes written
      // earlier stay counted.
      if (put <= 0) {
        written.error = put < 0 ? errno : EIO;
        break;
      }
      written.bytes += static_cast<std::size_t>(put);
    }
    return written;
  }

  std::expected<void, int> sync_data() override {
    int result;
    do result = ::fdatasync(fd_);
    while (result != 0 && errno == EINTR);
    return synced(result);
  }

  std::expected<void, int> sync() override {
    int result;
    do result = ::fsync(fd_);
    while (result != 0 && errno == EINTR);
    return synced(result);
  }

  // fd_ becomes -1 first, so the destructor cannot close a descriptor number that may by then
  // belong to another file.
  std::expected<void, int> close() override {
    // close(2) releases the descriptor even when it reports an error: never retried.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
  }

 private:
  int fd_;
};

class OsFileSystem final : public FileSystem {
 public:
  std::expected<std::unique_ptr<WritableFile>, int> create(const std::filesystem::path& path,
                                                           CreateOptions options) override {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(errno);
    auto file = std::make_unique<OsFile>(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(errno);
    // The mode given to open is reduced by the umask and ignored for an existing file, so an old
    // 0644 file is tightened here, before any data is written. On failure, file closes the
    // descriptor.
    if (S_ISREG(status.st_mode) && (status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
      return std::unexpected(errno);
    }
    return file;
  }

  std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
  }

  std::expected<void, int> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
  }

  std::expected<void, int> sync_folder(const std::filesystem::path& folder) override {
    // The parent path of a bare file name is empty; it stands for the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    int result;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    // The outcome is taken before close, which could overwrite errno.
    auto outcome = synced(result);
    ::close(fd);
    return outcome;
  }
};

}  // namespace

std::shared_ptr<FileSystem> os_file_system() {
  static const auto files = std::make_shared<OsFileSystem>();
  return files;
}

}  // namespace quorella::audio
