// A FileSystem for durability tests: it writes through to the real files and keeps, beside them,
// what a disk would still hold if the power went out right after any of its operations. Every
// operation is a point; `restore` writes the disk of one point into a folder, for the real store
// to recover from.
//
// The model: a file's data reaches the disk only up to its last sync (sync_data or sync); a
// name (created, renamed or removed) only with a sync of its folder. Two harsher variants: names
// at once (a journaled file system that commits the rename before the data, so a name may point
// at data that never arrived), and names at once with torn tails (part of the unsynced data did
// arrive, cut anywhere). A create over an existing name starts a new file.
//
// Failures can be injected: an operation of a kind on a path with a suffix answers an errno
// instead of acting. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio/model/file_system.hpp"

namespace quorella::test {

class PowerCutFileSystem final : public audio::FileSystem,
                                 public std::enable_shared_from_this<PowerCutFileSystem> {
 public:
  enum class Op { create, append, sync_data, sync, close, rename, remove, sync_folder };
  enum class Cut { names_synced, names_at_once, torn_tails };
  static constexpr Cut CUTS[] = {Cut::names_synced, Cut::names_at_once, Cut::torn_tails};

  // The next `times` operations of kind `op` on a path ending with `suffix` fail with `error`
  // (times < 0: all of them).
  void fail(Op op, std::string suffix, int error, int times = -1);
  void stop_failing();

  // Operations done so far: the points 0 (before the first) … points() (after the last).
  std::size_t points() const;
  // Writes into `folder` the files a disk would hold after a power cut at `point`; each file
  // under its own name (the folder it was in is replaced by `folder`).
  void restore(std::size_t point, Cut cut, const std::filesystem::path& folder, std::mt19937& random) const;

  std::expected<std::unique_ptr<audio::WritableFile>, int> create(const std::filesystem::path& path,
                                                                  CreateOptions options) override;
  std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<void, int> remove(const std::filesystem::path& path) override;
  std::expected<void, int> sync_folder(const std::filesystem::path& folder) override;

 private:
  friend class PowerCutFile;
  struct Inode {
    std::string data;         // everything written
    std::size_t durable = 0;  // bytes on the disk
  };
  struct Entry {
    std::string name;
    std::shared_ptr<const Inode> inode;
    std::size_t durable = 0;
    std::size_t written = 0;
  };
  struct Point {
    std::vector<Entry> synced_names;  // the names a sync of their folder made durable
    std::vector<Entry> live_names;    // the names as they are
  };

  int injected(Op op, const std::filesystem::path& path);  // errno to answer, or 0
  void record();                                            // a point after each operation

  mutable std::mutex mutex_;
  struct Rule {
    Op op;
    std::string suffix;
    int error;
    int times;
  };
  std::vector<Rule> rules_;
  std::map<std::string, std::shared_ptr<Inode>> live_;
  std::map<std::string, std::shared_ptr<Inode>> durable_;
  std::vector<Point> points_{Point{}};
};

}  // namespace quorella::test
