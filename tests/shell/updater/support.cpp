/*
 * Builds the material the updater tests work on and inspects what is left on disk. Keys and
 * signatures come from running the minisign program as a child process and reading back the files
 * it writes, so they are independent of the code under test. Packages are written entry by entry
 * through libarchive from plain descriptions. Failures in creating a folder, a key or a signature
 * throw, which ends the test at that point; plain file reads do not report errors.
 */
#include "support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace updater_test {

// mkdtemp replaces the X characters in place, so the string then holds the real name. Resolving
// symlinks in it lets tests compare this path with ones that were resolved elsewhere.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quorella-updater-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only are made writable again first.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator opens a folder only when it advances, so adding permissions at the visit lets
    // it descend. Symlinks are skipped because the change would follow them to a target that may
    // lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator does not visit the root itself, so it is handled here. Errors go to ec
  // throughout, as a destructor must not throw.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

// Answers the exit code, -1 if the program could not be started, or 128 plus the signal number if
// one ended it: signal 9 gives 137.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Their chatter (minisign's hints) stays out of the test's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; standard error still reaches the test's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  // The temporary stream is closed by now, and setting the mode separately keeps the umask from
  // trimming it.
  chmod(p.c_str(), mode);
}

std::string base64(const std::string& bytes) {
  // The length libsodium reports includes the closing NUL: 3 bytes need 5, of which 4 are text.
  // The resize below drops it.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

Key make_key(const fs::path& dir, const std::string& name) {
  Key k{dir / (name + ".key"), dir / (name + ".pub"), {}};
  // -W makes a secret key without a password, so neither this nor signing stops at a prompt.
  if (run({"minisign", "-G", "-W", "-q", "-p", k.public_file, "-s", k.secret}) != 0) throw std::runtime_error("minisign -G");
  k.public_base64 = base64(read_file(k.public_file));
  return k;
}

// The signature goes to a fixed path beside the file, and a second signing replaces it; the
// returned text is the caller's own copy.
std::string sign(const Key& key, const fs::path& file, const std::string& trusted_comment, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-q", "-s", key.secret, "-m", file, "-x", sig, "-t", trusted_comment};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S");
  return read_file(sig);
}

void write_tar_gz(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header carries the size, so it must be set before the header is written, and the
        // data that follows must match it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Hardlink:
        // A hard link is a regular entry that names its target and carries no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case Entry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::vector<Entry> program_entries(const std::string& version) {
  return {
      {Entry::Dir, "./", "", 0755},
      {Entry::Dir, "./bin", "", 0755},
      {Entry::File, "./bin/quorella", "#!/bin/sh\necho quorella " + version + "\n", 0755},
      {Entry::Dir, "./lib/quorella", "", 0755},
      {Entry::File, "./lib/quorella/quorella-window", "#!/bin/sh\necho quorella-window " + version + "\n", 0755},
      {Entry::File, "./lib/quorella/data.txt", std::string(200000, 'q'), 0644},
      {Entry::Symlink, "./lib/quorella/current", "data.txt", 0777},
      {Entry::File, "./.quorella-install", "quorella\n", 0644},
  };
}

// Sorting makes the result independent of the order in which the folder is listed. Times and
// owners are left out, so two unpackings of one package can compare equal. The result is 32 raw
// bytes, not printable text.
std::string tree_hash(const fs::path& dir) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat describes a link itself, so it is recorded by its target text and not by the content
    // behind it.
    lstat(it->path().c_str(), &st);
    std::string line = fs::relative(it->path(), dir).string() + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) line += " " + read_file(it->path());
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(all.data()), all.size(), nullptr, 0);
  return std::string(reinterpret_cast<char*>(hash), sizeof hash);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace updater_test
