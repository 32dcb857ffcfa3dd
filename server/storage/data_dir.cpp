/*
 * Decides from a folder's contents whether it may be used, and creates, marks or tightens it to
 * fit. Each start goes through prepare_data_dir, which acts on what inspect_data_dir finds. The
 * marker is written last, so an adoption cut short is still seen as an earlier build and done
 * again next time. Only the marker's presence as a regular file counts; its text is not read back.
 */
#include "storage/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quorella_local {

namespace fs = std::filesystem;

namespace {
constexpr const char* kMarkerText = "quorella-local data directory: the server may delete what it made here\n";

// A symbolic link does not count as a file here, and neither does a path whose status cannot be
// read.
bool is_regular_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

void write_marker(const fs::path& dir) {
  const fs::path file = dir / kDataDirMarker;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // O_EXCL fails when the marker appeared since the folder was inspected; a regular file there
    // already does the job.
    if (errno == EEXIST && is_regular_nofollow(file)) return;
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
  }
  const size_t n = std::strlen(kMarkerText);
  const bool ok = ::write(fd, kMarkerText, n) == static_cast<ssize_t>(n);
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + file.string());
}

// Folders made by an earlier build were created with the usual umask: tighten them now.
void tighten_tree(const fs::path& root) {
  std::error_code ec;
  // A missing folder or a link in its place is passed over.
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return;
  ::chmod(root.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // chmod follows links, so the type is read without following them and links match neither
    // branch.
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) ::chmod(it->path().c_str(), 0700);
    else if (type == fs::file_type::regular) ::chmod(it->path().c_str(), 0600);
  }
}

// The marker is not listed, so the folder stays recognised as own after a reset; "jwt-secret" and
// "releases" also stay.
const char* const kOwnEntries[] = {kDatabaseFile, "quorella-local.sqlite3-wal", "quorella-local.sqlite3-shm",
                                   "objects", "outbox", "work"};
}  // namespace

DataDirKind inspect_data_dir(const fs::path& dir) {
  std::error_code ec;
  // Follows links, so `dir` itself may be a link to a folder. The marker is tested before the
  // database, because an adopted folder holds both.
  const auto st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) return DataDirKind::missing;
  if (st.type() != fs::file_type::directory) return DataDirKind::not_a_directory;
  if (is_regular_nofollow(dir / kDataDirMarker)) return DataDirKind::own;
  if (is_regular_nofollow(dir / kDatabaseFile)) return DataDirKind::earlier_build;
  // A folder that cannot be listed falls through to foreign.
  if (fs::is_empty(dir, ec) && !ec) return DataDirKind::empty;
  return DataDirKind::foreign;
}

void prepare_data_dir(const fs::path& dir) {
  switch (inspect_data_dir(dir)) {
    case DataDirKind::own:
      return;
    case DataDirKind::missing: {
      std::error_code ec;
      // An error here is not reported, because the mkdir below then fails and names the cause.
      // Only the last folder gets mode 0700 explicitly.
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
      write_marker(dir);
      return;
    }
    case DataDirKind::empty:
      write_marker(dir);
      return;
    case DataDirKind::earlier_build:
      for (const char* name : {"objects", "outbox", "work", "releases"}) tighten_tree(dir / name);
      for (const char* name : {kDatabaseFile, "quorella-local.sqlite3-wal", "quorella-local.sqlite3-shm", "jwt-secret"})
        if (is_regular_nofollow(dir / name)) ::chmod((dir / name).c_str(), 0600);
      write_marker(dir);
      return;
    case DataDirKind::foreign:
      throw std::runtime_error(dir.string() + " is not a quorella-local data directory (it has no " +
                               kDataDirMarker + " file and is not empty); give a new or empty folder");
    case DataDirKind::not_a_directory:
      throw std::runtime_error(dir.string() + " is not a folder");
  }
}

bool make_private_dirs(const fs::path& base, const fs::path& dir) {
  // Purely textual: base "/d" and dir "/d/objects/x" give "objects/x", made one folder at a time.
  // A `dir` outside `base` starts with ".." and is refused; `dir` equal to `base` gives ".".
  const fs::path rel = dir.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path cur = base;
  for (const auto& part : rel) {
    if (part == ".") continue;
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::error_code ec;
  // EEXIST is also what mkdir reports for a plain file, so the end result is checked. put_object
  // reads errno after a false.
  return fs::is_directory(dir, ec);
}

void precreate_private_file(const fs::path& file) {
  // An existing file keeps its content and mode, since O_EXCL makes the open fail.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

std::vector<std::string> remove_own_data(const fs::path& dir) {
  std::vector<std::string> removed;
  for (const char* name : kOwnEntries) {
    std::error_code ec;
    if (fs::symlink_status(dir / name, ec).type() == fs::file_type::not_found) continue;
    // For a link this deletes the link, not its target. An entry that fails to go is left out of
    // the result.
    fs::remove_all(dir / name, ec);
    if (!ec) removed.push_back(name);
  }
  return removed;
}

}  // namespace quorella_local
