/*
 * Keeps each object as a database row plus a file at the matching bucket and name. Upload bytes
 * pass through StagedUpload's buffer into a staging file, which put_object finishes, renames into
 * place and records. object_file joins names unchecked, so callers run valid_object_name first.
 * Signed links are not stored: a link holds as long as its signature and expiry do, and opens
 * whatever object then has that name.
 */
#include "storage/objects.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.hpp"
#include "core/jwt.hpp"
#include "storage/data_dir.hpp"

namespace quorella_local {

namespace fs = std::filesystem;

bool valid_object_name(const std::string& name) {
  if (name.empty() || name.size() > 1024 || name.front() == '/') return false;
  size_t start = 0;
  // `<=` gives a trailing slash its own empty last segment: for "a/" start becomes 2, equal to the
  // size, so len is 0 and the name is refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const size_t len = end - start;
    // 255 bytes: the longest file name the disk takes.
    if (len == 0 || len > 255) return false;
    const std::string_view seg(name.data() + start, len);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  // Unsigned, because with a signed char the bytes of UTF-8 letters would be negative and fail the
  // `< 0x20` test.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

std::string user_prefix(const std::string& user_id) { return "audio-temp/" + user_id + "/"; }

// `name` must be relative: joining an absolute path would drop everything before it.
fs::path object_file(const Ctx& ctx, const std::string& bucket, const std::string& name) {
  return ctx.cfg.data_dir / "objects" / bucket / fs::path(name);
}

namespace {
// read_object takes the columns by position, so this order and its indexes must change together.
constexpr const char* kCols =
    "bucket, name, id, owner, content_type, size, cache_control, created_at, updated_at";

StoredObject read_object(const Row& r) {
  return StoredObject{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4),
                      r.i64(5),  r.text(6), r.i64(7),  r.i64(8)};
}

// Is `name` a folder of stored objects ("x" while "x/inner.mp3" exists), or is one of its
// folders a stored object ("x/inner.mp3" while "x" exists)? On disk both cannot be.
bool name_conflicts(Ctx& ctx, const std::string& bucket, const std::string& name) {
  bool hit = false;
  // Names under "name/": between "name/" and "name0" ('0' follows '/').
  ctx.db.exec("SELECT 1 FROM objects WHERE bucket = ? AND name > ? AND name < ? LIMIT 1",
              {bucket, name + "/", name + "0"}, [&](const Row&) { hit = true; });
  // For "a/b/c.mp3" this looks up "a", then "a/b"; the full name is put_object's own lookup.
  for (size_t slash = name.find('/'); !hit && slash != std::string::npos; slash = name.find('/', slash + 1))
    hit = find_object(ctx, bucket, name.substr(0, slash)).has_value();
  return hit;
}

// Removes the folders between `file` and `root` that are left empty.
void prune_empty_parents(const fs::path& root, fs::path dir) {
  std::error_code ec;
  // The bucket folder itself stays. The length test ends the climb even if `dir` does not lie
  // under `root`.
  while (dir != root && dir.native().size() > root.native().size()) {
    if (!fs::is_empty(dir, ec) || ec) return;
    fs::remove(dir, ec);
    if (ec) return;
    dir = dir.parent_path();
  }
}
}  // namespace

std::optional<StoredObject> find_object(Ctx& ctx, const std::string& bucket, const std::string& name) {
  std::optional<StoredObject> out;
  ctx.db.exec(std::string("SELECT ") + kCols + " FROM objects WHERE bucket = ? AND name = ?",
              {bucket, name}, [&](const Row& r) { out = read_object(r); });
  return out;
}

// The constructor reports failure only through ok(), which callers check before writing.
StagedUpload::StagedUpload(const Ctx& ctx) {
  const fs::path dir = ctx.cfg.data_dir / "objects" / ".incoming";
  if (!make_private_dirs(ctx.cfg.data_dir, dir)) return;
  path_ = dir / uuid_v4();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // With the path cleared, the destructor does not delete a file this object did not create.
  if (fd_ < 0) path_.clear();
  // The reserved capacity is the flush threshold in write(); clear() keeps it.
  buf_.reserve(256 * 1024);
}

// After a failed or abandoned upload the path is still set and the staging file goes; after
// release() there is nothing left to remove.
StagedUpload::~StagedUpload() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

bool StagedUpload::write(const char* data, size_t len) {
  if (!ok()) return false;
  // Counted on acceptance, so size() includes bytes still in the buffer, which the upload limit
  // relies on.
  size_ += static_cast<int64_t>(len);
  // Flushing first keeps the bytes in order and the vector from growing. With 200 KiB buffered in
  // a 256 KiB buffer, a 100 KiB block writes out the 200 and is then buffered; a 300 KiB block
  // goes to the file right after them.
  if (buf_.size() + len > buf_.capacity() && !flush()) return false;
  if (len >= buf_.capacity()) {
    // Large blocks go straight to the file.
    while (len > 0) {
      const ssize_t n = ::write(fd_, data, len);
      if (n < 0 && errno == EINTR) continue;
      // Sets the flag and returns false in one step; from then on ok() is false and further writes
      // are refused.
      if (n <= 0) return !(failed_ = true);
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  buf_.insert(buf_.end(), data, data + len);
  return true;
}

bool StagedUpload::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    // write() may take only part of the data, so `done` moves on by what was taken.
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !(failed_ = true);
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return true;
}

bool StagedUpload::finish() {
  if (!ok() || !flush()) return false;
  // close() can report a write error that came late, so it counts as a failed upload.
  if (::close(fd_) != 0) failed_ = true;
  // The destructor must not close the descriptor again. ok() is false from here, so finish()
  // succeeds at most once.
  fd_ = -1;
  return !failed_;
}

std::expected<StoredObject, PutError> put_object(Ctx& ctx, const std::string& bucket,
                                                 const std::string& name, const std::string& owner,
                                                 const std::string& content_type,
                                                 const std::string& cache_control,
                                                 StagedUpload& staged, bool upsert) {
  // Flushing and closing come before the transaction, so the file is complete before its row can
  // exist.
  if (staged.path().empty() || !staged.finish()) return std::unexpected(PutError::io);
  const fs::path root = ctx.cfg.data_dir / "objects";
  const fs::path target = object_file(ctx, bucket, name);
  const int64_t now = ctx.clock.now_ms();
  StoredObject o{bucket, name, uuid_v4(), owner, content_type, staged.size(), cache_control, now, now};
  Db::Tx tx(ctx.db);
  // Looked up inside the transaction even if the caller already checked, because the name may have
  // been taken while the body arrived.
  auto old = find_object(ctx, bucket, name);
  if (old && !upsert) return std::unexpected(PutError::exists);
  if (!old && name_conflicts(ctx, bucket, name)) return std::unexpected(PutError::conflict);
  if (old) {
    // A replaced object keeps its id and creation time; owner, type, size and update time come
    // from the new upload.
    o.id = old->id;
    o.created_at = old->created_at;
  }
  if (!make_private_dirs(ctx.cfg.data_dir, target.parent_path())) {
    // A leftover file where a folder belongs: nothing in the database names it.
    return std::unexpected(errno == ENOTDIR || errno == EEXIST ? PutError::conflict : PutError::io);
  }
  std::error_code ec;
  // An empty folder left where this object goes (its objects were all removed) gives way.
  if (fs::symlink_status(target, ec).type() == fs::file_type::directory) fs::remove(target, ec);
  // Both paths lie under "objects", so the rename swaps an old file for the new one in one step,
  // and a reader with the old file open still reads the old bytes. A folder that still has entries
  // makes it fail, which becomes a conflict.
  fs::rename(staged.path(), target, ec);
  if (ec) {
    return std::unexpected(ec == std::errc::is_a_directory || ec == std::errc::not_a_directory ||
                                   ec == std::errc::directory_not_empty
                               ? PutError::conflict
                               : PutError::io);
  }
  staged.release();
  ctx.db.exec(
      "INSERT OR REPLACE INTO objects (bucket, name, id, owner, content_type, size, cache_control, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {o.bucket, o.name, o.id, o.owner, o.content_type, o.size, o.cache_control, o.created_at,
       o.updated_at});
  tx.commit();
  return o;
}

// The record is read before the row goes, so the caller can still report it. A file already gone
// from disk does not stop the removal.
std::optional<StoredObject> remove_object(Ctx& ctx, const std::string& bucket, const std::string& name) {
  Db::Tx tx(ctx.db);
  auto o = find_object(ctx, bucket, name);
  if (!o) return std::nullopt;
  ctx.db.exec("DELETE FROM objects WHERE bucket = ? AND name = ?", {bucket, name});
  std::error_code ec;
  const fs::path file = object_file(ctx, bucket, name);
  fs::remove(file, ec);
  prune_empty_parents(ctx.cfg.data_dir / "objects" / bucket, file.parent_path());
  tx.commit();
  return o;
}

nlohmann::ordered_json object_json(const StoredObject& o) {
  // Reads are not recorded, so the update time also serves as the last access.
  const std::string updated = iso_time(o.updated_at);
  return nlohmann::ordered_json{
      {"name", o.name},
      {"bucket_id", o.bucket},
      {"owner", o.owner},
      {"id", o.id},
      {"updated_at", updated},
      {"created_at", iso_time(o.created_at)},
      {"last_accessed_at", updated},
      {"metadata", nlohmann::ordered_json{{"size", o.size},
                                          {"mimetype", o.content_type},
                                          {"cacheControl", o.cache_control},
                                          {"lastModified", updated},
                                          {"contentLength", o.size},
                                          {"httpStatusCode", 200}}}};
}

std::string signed_link_path(const std::string& bucket, const std::string& name, const std::string& token) {
  std::string out = "/object/sign/" + bucket + "/";
  for (char c : name) {
    // '%' is escaped too, or a name holding a literal "%3F" would read like an encoded '?'.
    // "50%.mp3" becomes "50%25.mp3".
    if (c == '%') out += "%25";
    else if (c == '?') out += "%3F";
    else if (c == '#') out += "%23";
    else out += c;
  }
  return out + "?token=" + token;
}

std::string sign_object_link(const Ctx& ctx, const std::string& bucket, const std::string& name,
                             int64_t expires_in_s) {
  const int64_t now = ctx.clock.now_s();
  // The claim holds the plain name, not the percent-encoded form of the link path. The caller
  // bounds `expires_in_s`.
  return jwt_sign(nlohmann::ordered_json{{"url", bucket + "/" + name},
                                         {"iat", now},
                                         {"exp", now + expires_in_s}},
                  ctx.link_key);
}

std::expected<void, LinkError> check_object_link(const Ctx& ctx, const std::string& bucket,
                                                 const std::string& name, const std::string& token) {
  auto claims = jwt_verify(token, ctx.link_key, ctx.clock.now_s());
  if (!claims) {
    // Matched by its exact text, so the wording in jwt_verify is part of this contract.
    return std::unexpected(claims.error() == "token is expired" ? LinkError::expired
                                                                : LinkError::invalid);
  }
  // A good signature is not enough: without this comparison a link to one object would open any
  // other. The type is tested first because get<std::string>() throws on a non-string.
  if (!claims->contains("url") || !(*claims)["url"].is_string() ||
      (*claims)["url"].get<std::string>() != bucket + "/" + name)
    return std::unexpected(LinkError::invalid);
  return {};
}

}  // namespace quorella_local
