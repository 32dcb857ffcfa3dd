#include "storage/objects.hpp"

#include <fstream>

#include "core/crypto.hpp"
#include "core/jwt.hpp"

namespace quorella_local {

namespace fs = std::filesystem;

bool valid_object_name(const std::string& name) {
  if (name.empty() || name.size() > 1024 || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string seg = name.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

std::string user_prefix(const std::string& user_id) { return "audio-temp/" + user_id + "/"; }

fs::path object_file(const Ctx& ctx, const std::string& bucket, const std::string& name) {
  return ctx.cfg.data_dir / "objects" / bucket / fs::path(name);
}

namespace {
constexpr const char* kCols =
    "bucket, name, id, owner, content_type, size, cache_control, created_at, updated_at";

StoredObject read_object(const Row& r) {
  return StoredObject{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4),
                      r.i64(5),  r.text(6), r.i64(7),  r.i64(8)};
}
}  // namespace

std::optional<StoredObject> find_object(Ctx& ctx, const std::string& bucket, const std::string& name) {
  std::optional<StoredObject> out;
  ctx.db.exec(std::string("SELECT ") + kCols + " FROM objects WHERE bucket = ? AND name = ?",
              {bucket, name}, [&](const Row& r) { out = read_object(r); });
  return out;
}

std::expected<StoredObject, PutError> put_object(Ctx& ctx, const std::string& bucket,
                                                 const std::string& name, const std::string& owner,
                                                 const std::string& content_type,
                                                 const std::string& cache_control,
                                                 const std::string& bytes, bool upsert) {
  if (!upsert && find_object(ctx, bucket, name)) return std::unexpected(PutError::exists);
  const fs::path target = object_file(ctx, bucket, name);
  const fs::path tmp_dir = ctx.cfg.data_dir / "objects" / ".incoming";
  std::error_code ec;
  fs::create_directories(tmp_dir, ec);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(PutError::io);
  const fs::path tmp = tmp_dir / uuid_v4();
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      fs::remove(tmp, ec);
      return std::unexpected(PutError::io);
    }
  }
  const int64_t now = ctx.clock.now_ms();
  StoredObject o{bucket, name, uuid_v4(), owner, content_type,
                 static_cast<int64_t>(bytes.size()), cache_control, now, now};
  Db::Tx tx(ctx.db);
  auto old = find_object(ctx, bucket, name);
  if (old && !upsert) {
    fs::remove(tmp, ec);
    return std::unexpected(PutError::exists);
  }
  if (old) {
    o.id = old->id;
    o.created_at = old->created_at;
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(PutError::io);
  }
  ctx.db.exec(
      "INSERT OR REPLACE INTO objects (bucket, name, id, owner, content_type, size, cache_control, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {o.bucket, o.name, o.id, o.owner, o.content_type, o.size, o.cache_control, o.created_at,
       o.updated_at});
  tx.commit();
  return o;
}

std::optional<StoredObject> remove_object(Ctx& ctx, const std::string& bucket, const std::string& name) {
  Db::Tx tx(ctx.db);
  auto o = find_object(ctx, bucket, name);
  if (!o) return std::nullopt;
  ctx.db.exec("DELETE FROM objects WHERE bucket = ? AND name = ?", {bucket, name});
  std::error_code ec;
  fs::remove(object_file(ctx, bucket, name), ec);
  tx.commit();
  return o;
}

nlohmann::ordered_json object_json(const StoredObject& o) {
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

std::string sign_object_link(const Ctx& ctx, const std::string& bucket, const std::string& name,
                             int64_t expires_in_s) {
  const int64_t now = ctx.clock.now_s();
  return jwt_sign(nlohmann::ordered_json{{"url", bucket + "/" + name},
                                         {"iat", now},
                                         {"exp", now + expires_in_s}},
                  ctx.link_key);
}

std::expected<void, LinkError> check_object_link(const Ctx& ctx, const std::string& bucket,
                                                 const std::string& name, const std::string& token) {
  auto claims = jwt_verify(token, ctx.link_key, ctx.clock.now_s());
  if (!claims) {
    return std::unexpected(claims.error() == "token is expired" ? LinkError::expired
                                                                : LinkError::invalid);
  }
  if (!claims->contains("url") || !(*claims)["url"].is_string() ||
      (*claims)["url"].get<std::string>() != bucket + "/" + name)
    return std::unexpected(LinkError::invalid);
  return {};
}

}  // namespace quorella_local
