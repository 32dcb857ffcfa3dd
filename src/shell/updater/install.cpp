/*
 * Classifies the running program's folder and replaces that folder with the contents of a
 * gzip-compressed tar. Installing runs in a fixed order: clear old staging folders, unpack into a
 * new sibling folder, check the program and the mark, flush to disk, exchange the folders, then
 * rename the old one to the "previous" name. Rolling back uses the same exchange in reverse, and
 * confirming a start deletes what it would need. These steps share no variables, only hidden names
 * derived from the install folder, so they must all be given the same folder path. Failures from
 * system calls pass through one errno mapping, which picks the code that callers branch on.
 */
#include "shell/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorella::updater {
namespace {

std::string not_writable_text(const fs::path& root) {
  return "No tienes permiso para escribir en la carpeta donde está instalado Quorella (" + root.string() +
         "). Instala la actualización con un usuario que pueda escribir allí.";
}

std::string unsafe_text() {
  return "El paquete de la actualización contiene rutas no permitidas; no se instalará.";
}

std::string bad_archive_text(std::string_view why) {
  return "El paquete de la actualización está dañado: " + std::string(why);
}

// A used-up quota and a file over the size limit count as lack of space too, so the user gets the
// same advice for all three.
bool space_errno(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

UpdateError write_error(int e, std::string_view why) {
  if (space_errno(e)) return {UpdateCode::disk_full, "No hay espacio suficiente en el disco para instalar la actualización."};
  if (e == EACCES || e == EPERM || e == EROFS) return {UpdateCode::not_writable, "No pudimos escribir la actualización: " + std::string(why)};
  return {UpdateCode::io, "No pudimos instalar la actualización: " + std::string(why)};
}

// For a root of /opt/quorella and "previous" this gives ".quorella.previous". Callers join it to
// the root's parent, because a sibling is normally on the same file system and can be renamed into
// place.
std::string hidden_name(const fs::path& root, std::string_view what) {
  return "." + root.filename().string() + "." + std::string(what);
}

// Errors are dropped on purpose: this is cleanup, and a path that does not exist is a normal case.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The entry's path inside the folder, normalised; empty for the folder itself; nullopt when it
// would leave the folder.
std::optional<fs::path> inside_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  while (!name.empty()) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    // Any ".." is refused, even in "a/../b", which would stay inside. Empty parts and "." are only
    // skipped, so "./bin//quorella" becomes "bin/quorella" and "./" becomes the empty path.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

// A link at `rel` (inside the folder) pointing to `target` stays inside the folder.
bool link_stays_inside(const fs::path& rel, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The target is resolved from the link's own folder, by text alone. For a link at lib/a,
  // "../bin/x" gives "bin/x" and passes, while "../../x" gives "../x" and is refused.
  const fs::path resolved = (rel.parent_path() / fs::path(target)).lexically_normal();
  if (resolved.empty()) return true;
  return resolved.is_relative() && *resolved.begin() != "..";
}

// These two holders free the libarchive handles on each early return of unpack.
struct ArchiveIn {
  archive* a = archive_read_new();
  ~ArchiveIn() { archive_read_free(a); }
};
struct ArchiveOut {
  archive* a = archive_write_disk_new();
  ~ArchiveOut() { archive_write_free(a); }
};

Expected<void> unpack(int fd, const fs::path& into, const InstallLimits& limits, const StepHook& hook) {
  // The caller may have left the descriptor at any offset, for instance at the end after writing
  // the package, so reading starts again from byte 0.
  if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(write_error(errno, std::strerror(errno)));
  ArchiveIn in;
  ArchiveOut out;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  // Ownership is not among the restored attributes, so files belong to the user running the
  // update. The two SECURE flags make libarchive check links and ".." itself, in addition to the
  // checks below.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(in.a, fd, 1 << 16) != ARCHIVE_OK) return refuse(UpdateCode::bad_archive, bad_archive_text(archive_error_string(in.a) ? archive_error_string(in.a) : "ilegible"));

  std::uint64_t entries = 0, bytes = 0;
  // The links unpacked so far: no entry is written through one (each link stays inside on its
  // own, but a chain of them need not). The files: no entry goes under one (a damaged package).
  std::set<fs::path> links, files;
  const auto under_one_of = [](const std::set<fs::path>& set, const fs::path& rel) {
    fs::path prefix;
    // Tests only the folders above the entry: for a/b/c it looks up "a" and "a/b" but not "a/b/c".
    // An entry with exactly the same name as an earlier one is therefore allowed.
    for (auto part = rel.begin(); part != rel.end(); ++part) {
      if (std::next(part) == rel.end()) break;
      prefix /= *part;
      if (set.contains(prefix)) return true;
    }
    return false;
  };
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes are negative and get lower as they get worse, so a mere warning passes
    // here and in the similar checks below.
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(in.a);
      return refuse(UpdateCode::bad_archive, bad_archive_text(why ? why : "ilegible"));
    }
    // Counted before any other check, so the entry for the folder itself counts too. Exactly
    // max_entries entries are accepted.
    if (++entries > limits.max_entries) return refuse(UpdateCode::bad_archive, bad_archive_text("demasiados ficheros"));
    const char* name = archive_entry_pathname(entry);
    if (!name) return refuse(UpdateCode::unsafe_archive, unsafe_text());
    auto rel = inside_path(name);
    if (!rel) return refuse(UpdateCode::unsafe_archive, unsafe_text());
    // A hard link is told by this field and not by the file type, so the type check further down
    // would not single it out.
    if (archive_entry_hardlink(entry)) return refuse(UpdateCode::unsafe_archive, unsafe_text());
    if (under_one_of(links, *rel)) return refuse(UpdateCode::unsafe_archive, unsafe_text());
    if (under_one_of(files, *rel)) return refuse(UpdateCode::bad_archive, bad_archive_text("una entrada está dentro de un fichero"));
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target)) return refuse(UpdateCode::unsafe_archive, unsafe_text());
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse(UpdateCode::unsafe_archive, unsafe_text());
    }
    if (rel->empty()) {
      if (type != AE_IFDIR) return refuse(UpdateCode::unsafe_archive, unsafe_text());
      continue;  // the folder itself
    }
    // An entry of the same name replaces the one before.
    if (type == AE_IFLNK) links.insert(*rel);
    else links.erase(*rel);
    if (type == AE_IFREG) files.insert(*rel);
    else files.erase(*rel);
    if (type == AE_IFREG) {
      // Adds up the declared sizes so that an oversized package is refused before this file's data
      // is written. A negative size is raised to 0 first, since the cast would turn it into a huge
      // number.
      if (archive_entry_size_is_set(entry)) bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      if (bytes > limits.max_bytes) return refuse(UpdateCode::bad_archive, bad_archive_text("demasiado grande"));
    }
    // No owner, no set-id bits; the user can always read, write and remove what we unpack.
    const auto perm = archive_entry_perm(entry) & 0755;
    // A file of mode 04777 ends as 0755 and one of 0444 as 0644; a folder of 0555 ends as 0755.
    archive_entry_set_perm(entry, perm | (type == AE_IFDIR ? 0700 : 0600));
    // The entry is redirected into the staging folder using the normalised path, not the name in
    // the archive. A link's target stays as it was, because it is relative and must still hold
    // after the folder is renamed.
    archive_entry_set_pathname(entry, (into / *rel).c_str());
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) {
      const char* why = archive_error_string(out.a);
      return std::unexpected(write_error(archive_errno(out.a), why ? why : "error de escritura"));
    }
    if (type == AE_IFREG) {
      std::uint64_t written = 0;
      while (true) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rd = archive_read_data_block(in.a, &block, &size, &offset);
        if (rd == ARCHIVE_EOF) break;
        if (rd < ARCHIVE_WARN) {
          const char* why = archive_error_string(in.a);
          return refuse(UpdateCode::bad_archive, bad_archive_text(why ? why : "ilegible"));
        }
        // Counts the bytes that really arrive for this file, independently of the size its header
        // declared.
        written += size;
        if (written > limits.max_bytes) return refuse(UpdateCode::bad_archive, bad_archive_text("demasiado grande"));
        const la_ssize_t w = archive_write_data_block(out.a, block, size, offset);
        if (w < ARCHIVE_OK) {
          const char* why = archive_error_string(out.a);
          return std::unexpected(write_error(archive_errno(out.a), why ? why : "error de escritura"));
        }
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) {
      const char* why = archive_error_string(out.a);
      return std::unexpected(write_error(archive_errno(out.a), why ? why : "error de escritura"));
    }
    if (hook) hook("entry");
  }
  // libarchive puts off some folder permissions and times until the close, so an error here still
  // means the unpacked tree is incomplete.
  if (archive_write_close(out.a) < ARCHIVE_WARN) {
    const char* why = archive_error_string(out.a);
    return std::unexpected(write_error(archive_errno(out.a), why ? why : "error de escritura"));
  }
  return {};
}

// Whether the system's package database names `path` as a file of some package: `dpkg-query -S`
// with a fixed argument vector (no shell), its answer's lines read for this exact path (an
// argument with wildcards would otherwise match other files). No program, or no answer: no.
bool owned_by_package(const fs::path& path, const fs::path& query) {
  if (query.empty() || access(query.c_str(), X_OK) != 0) return false;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec; the duplicate on standard output is not, so it is the only
  // end the child keeps.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string program = query.string();
  const std::string want = path.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-S"), const_cast<char*>("--"),
                  const_cast<char*>(want.c_str()), nullptr};
  // The C locale keeps the answer in English, which the search for "diversion" below depends on.
  char* envp[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read loop would never see the end of the output.
  close(pipe_fds[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past 64 KiB the output is still read but no longer stored; if reading stopped, the child
      // could block on a full pipe.
      if (out.size() < (1u << 16)) out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(pipe_fds[0]);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  // "package[, package...]: /path"; diversions are reported as "diversion by ... from: /path".
  const std::string tail = ": " + want;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    start = end + 1;
    // With /usr/bin/quorella wanted, "quorella: /usr/bin/quorella" matches and "quorella:
    // /usr/bin/quorella.bak" does not. The line must also be longer than the tail, so that some
    // owner is named.
    if (line.size() <= tail.size() || !line.ends_with(tail)) continue;
    const std::string_view owners = line.substr(0, line.size() - tail.size());
    // A slash before the tail means that the match fell inside a longer path that itself contains
    // ": ", so the line is about another file.
    if (owners.find("diversion") == std::string_view::npos && owners.find('/') == std::string_view::npos) return true;
  }
  return false;
}

Expected<void> sync_folder(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_error(errno, std::strerror(errno)));
  // One call flushes the whole file system holding the folder, so the unpacked files need not be
  // synced one by one. The errno is saved next because close may change it.
  const int r = syncfs(fd);
  const int e = errno;
  close(fd);
  if (r != 0) return std::unexpected(write_error(e, std::strerror(e)));
  return {};
}

// Exchanges the two folders atomically; where the file system cannot, moves `root` aside first.
Expected<void> exchange(const fs::path& staged, const fs::path& root) {
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) return {};
  // These two errors mean that the file system or the kernel lacks the exchange. Any other error
  // is a real failure, and nothing has been moved yet.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(write_error(errno, std::strerror(errno)));
  const fs::path aside = root.parent_path() / hidden_name(root, "old");
  // A folder left under this name would make the next rename fail, since a non-empty folder cannot
  // be renamed over.
  remove_quietly(aside);
  if (rename(root.c_str(), aside.c_str()) != 0) return std::unexpected(write_error(errno, std::strerror(errno)));
  if (rename(staged.c_str(), root.c_str()) != 0) {
    const int e = errno;
    rename(aside.c_str(), root.c_str());
    return std::unexpected(write_error(e, std::strerror(e)));
  }
  if (rename(aside.c_str(), staged.c_str()) != 0) return std::unexpected(write_error(errno, std::strerror(errno)));
  return {};
}

void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  // Only names with the "new-" prefix match, so the kept previous version and a partial download
  // survive this cleanup.
  const std::string prefix = hidden_name(root, "new-");
  for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) remove_quietly(it->path());
  }
}

}  // namespace

Installation locate_installation(const fs::path& executable, const fs::path& package_query) {
  std::error_code ec;
  const fs::path exe = fs::weakly_canonical(executable, ec);
  if (ec) return {};
  // Asked only where the answer changes something (the query reads the whole package database).
  auto owned = [&] {
    // The database lists paths as the package shipped them, which may run through a symbolic link,
    // so the path as given is also asked when it differs from the resolved one.
    return owned_by_package(exe, package_query) || (executable != exe && owned_by_package(executable, package_query));
  };
  if (auto root = marked_root(exe)) {
    return owned() ? Installation{InstallKind::package_manager, {}} : Installation{InstallKind::self, *root};
  }
  const std::string s = exe.string();
  // The path test comes first and spares the query for programs plainly under /usr.
  if ((s.starts_with("/usr/") && !s.starts_with("/usr/local/")) || owned()) return {InstallKind::package_manager, {}};
  return {};
}

std::optional<fs::path> marked_root(const fs::path& executable) {
  std::error_code ec;
  const fs::path exe = fs::weakly_canonical(executable, ec);
  if (ec) return std::nullopt;
  // The program is bin/quorella or a program of lib/quorella/ in the folder with the mark.
  fs::path root = exe.parent_path();
  // The three steps cover both layouts: from /opt/q/bin/quorella the root is the second folder
  // tried, and from a program in /opt/q/lib/quorella/ it is the third.
  for (int up = 0; up < 3 && root.has_relative_path(); ++up, root = root.parent_path()) {
    if (fs::is_regular_file(root / kInstallMarker, ec) && fs::is_regular_file(root / kProgramPath, ec)) return root;
  }
  return std::nullopt;
}

// The path is used as given, without resolving links. A trailing slash would leave the file name
// empty and give a different hidden name.
fs::path previous_path(const fs::path& root) { return root.parent_path() / hidden_name(root, "previous"); }

fs::path download_path(const fs::path& root) { return root.parent_path() / hidden_name(root, "download"); }

Expected<void> install_package(int archive_fd, const fs::path& root_in, const InstallLimits& limits, const StepHook& hook) {
  std::error_code ec;
  // Resolving links first puts the staging folder beside the real folder rather than beside a link
  // to it.
  const fs::path root = fs::weakly_canonical(root_in, ec);
  if (ec || !fs::is_directory(root, ec)) return refuse(UpdateCode::io, "No encontramos la carpeta donde está instalado Quorella.");
  // This also deletes the staging folder of any other install running on the same root, so two
  // installs must not overlap.
  remove_leftovers(root);

  std::string pattern = (root.parent_path() / (hidden_name(root, "new-") + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    const int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS) return refuse(UpdateCode::not_writable, not_writable_text(root));
    return std::unexpected(write_error(e, std::strerror(e)));
  }
  const fs::path staged = pattern;
  // mkdtemp creates the folder with mode 0700. It becomes the install folder itself, so other
  // users need to be able to enter it.
  chmod(staged.c_str(), 0755);
  // Once the staging folder exists, each refusal has to go through here so that the folder is
  // removed.
  auto fail = [&](UpdateError e) -> Expected<void> {
    remove_quietly(staged);
    return std::unexpected(std::move(e));
  };

  if (auto ok = unpack(archive_fd, staged, limits, hook); !ok) return fail(ok.error());
  const fs::path program = staged / kProgramPath;
  struct stat st {};
  // lstat does not follow links, so a package whose program is a symbolic link is refused, as is
  // one without the owner's execute bit.
  if (lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail({UpdateCode::bad_archive, bad_archive_text("no contiene el programa")});
  // Without the mark, marked_root would not recognise the new folder and the next update would
  // find no installation of its own.
  if (!fs::exists(staged / kInstallMarker, ec)) {
    std::ofstream marker(staged / kInstallMarker);
    if (!(marker << "quorella\n") || !(marker.close(), marker)) return fail(write_error(errno, "marca de instalación"));
  }
  // Must come before the exchange: otherwise a power cut could leave the new folder in place with
  // file contents that never reached the disk.
  if (auto ok = sync_folder(staged); !ok) return fail(ok.error());
  if (hook) hook("unpacked");

  if (auto ok = exchange(staged, root); !ok) return fail(ok.error());
  if (hook) hook("swapped");
  // `staged` now holds the old version: kept until the new one has started.
  const fs::path previous = previous_path(root);
  remove_quietly(previous);
  // The new version is already in place, so a failed rename is not reported as an error; it only
  // means that there is nothing to roll back to.
  if (rename(staged.c_str(), previous.c_str()) != 0) remove_quietly(staged);
  if (hook) hook("done");
  return {};
}

// After this roll_back refuses if the previous version was removed, so call it only when the new
// version is known to start.
void confirm_started(const fs::path& root) {
  remove_quietly(previous_path(root));
  remove_quietly(download_path(root));
  remove_quietly(download_path(root).string() + ".json");
  remove_leftovers(root);
}

Expected<void> roll_back(const fs::path& root) {
  const fs::path previous = previous_path(root);
  std::error_code ec;
  if (!fs::is_directory(previous, ec)) return refuse(UpdateCode::io, "No queda una versión anterior a la que volver.");
  // After the exchange the "previous" name holds the version being abandoned, which is deleted
  // next. A second call therefore has nothing to return to.
  if (auto ok = exchange(previous, root); !ok) return ok;
  remove_quietly(previous);
  return {};
}

}  // namespace quorella::updater
