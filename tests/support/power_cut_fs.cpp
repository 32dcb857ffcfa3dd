/*
 * Writes go through to the real file system while an in-memory model tracks, for each name, the
 * bytes written and the bytes synced. Handles from create share their inode with the name maps:
 * appends grow its data, a successful sync raises its durable length, and sync_folder copies live
 * names into the durable map. Operations that get past fault injection and succeed end by
 * recording a snapshot, which restore later turns into files. One mutex, shared by the file system
 * and its handles, keeps each operation and its snapshot together.
 */
#include "support/power_cut_fs.hpp"

#include <fstream>

namespace quorella::test {

namespace fs = std::filesystem;

// A file of the PowerCutFileSystem: the real file, and its inode in the model.
class PowerCutFile final : public audio::WritableFile {
 public:
  PowerCutFile(std::shared_ptr<PowerCutFileSystem> owner, fs::path path, std::unique_ptr<audio::WritableFile> real,
               std::shared_ptr<PowerCutFileSystem::Inode> inode)
      : owner_(std::move(owner)), path_(std::move(path)), real_(std::move(real)), inode_(std::move(inode)) {}

  // The model takes only the bytes the real file accepted, so a short write leaves both with the
  // same content.
  Written append(const void* data, std::size_t size) override {
    std::lock_guard lock(owner_->mutex_);
    if (const int error = owner_->injected(PowerCutFileSystem::Op::append, path_)) return Written{0, error};
    const auto written = real_->append(data, size);
    inode_->data.append(static_cast<const char*>(data), written.bytes);
    owner_->record();
    return written;
  }
  std::expected<void, int> sync_data() override { return synced(PowerCutFileSystem::Op::sync_data); }
  std::expected<void, int> sync() override { return synced(PowerCutFileSystem::Op::sync); }
  std::expected<void, int> close() override {
    std::lock_guard lock(owner_->mutex_);
    // An injected close failure still closes the real file, but adds no point.
    if (const int error = owner_->injected(PowerCutFileSystem::Op::close, path_)) {
      (void)real_->close();
      return std::unexpected(error);
    }
    auto closed = real_->close();
    owner_->record();
    return closed;
  }

 private:
  std::expected<void, int> synced(PowerCutFileSystem::Op op) {
    std::lock_guard lock(owner_->mutex_);
    if (const int error = owner_->injected(op, path_)) return std::unexpected(error);
    auto result = op == PowerCutFileSystem::Op::sync ? real_->sync() : real_->sync_data();
    // Only a successful sync moves the durable mark; it then covers everything appended so far,
    // through either kind of sync.
    if (result) inode_->durable = inode_->data.size();
    owner_->record();
    return result;
  }

  std::shared_ptr<PowerCutFileSystem> owner_;
  fs::path path_;
  std::unique_ptr<audio::WritableFile> real_;
  std::shared_ptr<PowerCutFileSystem::Inode> inode_;
};

void PowerCutFileSystem::fail(Op op, std::string suffix, int error, int times) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, std::move(suffix), error, times});
}

void PowerCutFileSystem::stop_failing() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// The first rule in the order added that matches and is not used up wins. The caller must already
// hold mutex_, which is not recursive.
int PowerCutFileSystem::injected(Op op, const fs::path& path) {
  const std::string text = path.string();
  for (auto& rule : rules_) {
    if (rule.op != op || rule.times == 0) continue;
    if (text.size() < rule.suffix.size() || text.compare(text.size() - rule.suffix.size(), rule.suffix.size(), rule.suffix) != 0) {
      continue;
    }
    // A negative count is never lowered, so that rule lasts until stop_failing; a count of 2 fails
    // twice and is then skipped at 0.
    if (rule.times > 0) --rule.times;
    return rule.error;
  }
  return 0;
}

// Snapshots share the inode and store just two lengths. That is enough because data only grows by
// appending, so any earlier state is a prefix of it. Needs mutex_ held.
void PowerCutFileSystem::record() {
  Point point;
  for (const auto& [name, inode] : durable_) point.synced_names.push_back({name, inode, inode->durable, inode->data.size()});
  for (const auto& [name, inode] : live_) point.live_names.push_back({name, inode, inode->durable, inode->data.size()});
  points_.push_back(std::move(point));
}

std::size_t PowerCutFileSystem::points() const {
  std::lock_guard lock(mutex_);
  // The list starts with one empty point, the state before any operation, hence the minus one.
  return points_.size() - 1;
}

void PowerCutFileSystem::restore(std::size_t at, Cut cut, const fs::path& folder, std::mt19937& random) const {
  std::lock_guard lock(mutex_);
  // A point past points() throws std::out_of_range.
  const Point& point = points_.at(at);
  fs::create_directories(folder);
  for (const auto& entry : cut == Cut::names_synced ? point.synced_names : point.live_names) {
    std::size_t keep = entry.durable;
    if (cut == Cut::torn_tails && entry.written > entry.durable) {
      // Both bounds are included: with 100 bytes durable and 150 written, 100 to 150 bytes are
      // kept.
      keep += std::uniform_int_distribution<std::size_t>(0, entry.written - entry.durable)(random);
    }
    std::ofstream out(folder / fs::path(entry.name).filename(), std::ios::binary | std::ios::trunc);
    out.write(entry.inode->data.data(), static_cast<std::streamsize>(keep));
  }
}

std::expected<std::unique_ptr<audio::WritableFile>, int> PowerCutFileSystem::create(const fs::path& path,
                                                                                     CreateOptions options) {
  std::lock_guard lock(mutex_);
  if (const int error = injected(Op::create, path)) return std::unexpected(error);
  auto real = audio::os_file_system()->create(path, options);
  if (!real) return std::unexpected(real.error());
  // A fresh inode even for an existing name: the durable map keeps the old content under that name
  // until the folder is synced.
  auto inode = std::make_shared<Inode>();
  live_[path.string()] = inode;
  record();
  // The handle shares ownership of this object, which must therefore itself be held by a
  // shared_ptr.
  return std::make_unique<PowerCutFile>(shared_from_this(), path, std::move(*real), std::move(inode));
}

std::expected<void, int> PowerCutFileSystem::rename(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(mutex_);
  if (const int error = injected(Op::rename, from)) return std::unexpected(error);
  auto renamed = audio::os_file_system()->rename(from, to);
  if (!renamed) return renamed;
  // Only the live map changes; after a cut with names_synced the old name is still there until its
  // folder is synced.
  if (auto found = live_.find(from.string()); found != live_.end()) {
    live_[to.string()] = found->second;
    live_.erase(found);
  } else {
    live_.erase(to.string());  // a file this model never saw written: its content is unknown
  }
  record();
  return {};
}

std::expected<void, int> PowerCutFileSystem::remove(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (const int error = injected(Op::remove, path)) return std::unexpected(error);
  auto removed = audio::os_file_system()->remove(path);
  if (!removed) return removed;
  live_.erase(path.string());
  record();
  return {};
}

std::expected<void, int> PowerCutFileSystem::sync_folder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (const int error = injected(Op::sync_folder, folder)) return std::unexpected(error);
  auto synced = audio::os_file_system()->sync_folder(folder);
  if (!synced) return synced;
  // Paths are compared as spelled, without resolving them, so the folder must be written as in the
  // paths given to create and rename.
  const auto in_folder = [&](const std::string& name) { return fs::path(name).parent_path() == folder; };
  // Dropping the folder's old names first is what makes removals and renames durable; copying the
  // live ones alone would leave stale entries.
  std::erase_if(durable_, [&](const auto& entry) { return in_folder(entry.first); });
  for (const auto& [name, inode] : live_) {
    if (in_folder(name)) durable_[name] = inode;
  }
  record();
  return {};
}

}  // namespace quorella::test
