// Test helpers for the updater: temporary folders, throwaway minisign keys made with the real
// minisign program, tar.gz packages with any entries (libarchive's writer), tree hashes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// Runs a program (no shell) and answers its exit status; its output goes to the test's.
int run(const std::vector<std::string>& argv);
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text, unsigned mode = 0644);

// A key pair made by `minisign -G -W` in `dir`.
struct Key {
  fs::path secret, public_file;
  std::string public_base64;  // base64 of the public key file's text, as the setting holds it
};
Key make_key(const fs::path& dir, const std::string& name);

// The signature file's text for `file` signed with `key` and `trusted_comment` (legacy: "Ed").
std::string sign(const Key& key, const fs::path& file, const std::string& trusted_comment, bool legacy = false);
std::string base64(const std::string& bytes);

struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice } kind = File;
  std::string path;
  std::string data;  // contents, or the link's target
  unsigned mode = 0644;
};
// A gzip-compressed tar with exactly these entries.
void write_tar_gz(const fs::path& out, const std::vector<Entry>& entries);
// The entries of an installable program folder whose program prints "quorella <version>".
std::vector<Entry> program_entries(const std::string& version);

// A hash of every name, type, mode, link target and content under `dir`.
std::string tree_hash(const fs::path& dir);
// The names directly inside `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir);

}  // namespace updater_test
