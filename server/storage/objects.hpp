// Object storage on disk: names checked, files under {data}/objects/{bucket}/ (folders 0700,
// files 0600), metadata in SQLite, and signed links (HS256 tokens naming "bucket/path" with an
// expiry). Uploads are written to a staging file as they arrive and moved into place whole.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace quorella_local {

inline constexpr const char* kAudioBucket = "audio-uploads";
inline constexpr const char* kReleasesBucket = "app-releases";
// The longest signed link: ten years.
inline constexpr int64_t kMaxLinkSeconds = 10LL * 365 * 24 * 3600;

struct StoredObject {
  std::string bucket;
  std::string name;
  std::string id;
  std::string owner;
  std::string content_type;
  int64_t size = 0;
  std::string cache_control;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// A relative object name made of non-empty segments of at most 255 bytes, none "." or "..", no
// backslash, no control characters, at most 1024 bytes.
bool valid_object_name(const std::string& name);
// The user's own folder in the audio bucket: "audio-temp/{user id}/".
std::string user_prefix(const std::string& user_id);

std::filesystem::path object_file(const Ctx& ctx, const std::string& bucket, const std::string& name);
std::optional<StoredObject> find_object(Ctx& ctx, const std::string& bucket, const std::string& name);

// An upload being received: a private file in the staging folder, removed unless stored.
class StagedUpload {
 public:
  explicit StagedUpload(const Ctx& ctx);
  ~StagedUpload();
  StagedUpload(const StagedUpload&) = delete;
  StagedUpload& operator=(const StagedUpload&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  bool write(const char* data, size_t len);
  // Flushes what is buffered; false on a write error.
  bool finish();
  int64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // The file was moved into place: nothing to remove.
  void release() { path_.clear(); }

 private:
  bool flush();
  std::filesystem::path path_;
  int fd_ = -1;
  bool failed_ = false;
  int64_t size_ = 0;
  std::vector<char> buf_;
};

enum class PutError {
  exists,    // the name is taken and upsert is off
  conflict,  // the name is a folder of other objects, or one of its folders is an object
  io,
};
// Stores a finished staged upload under `name`.
std::expected<StoredObject, PutError> put_object(Ctx& ctx, const std::string& bucket,
                                                 const std::string& name, const std::string& owner,
                                                 const std::string& content_type,
                                                 const std::string& cache_control,
                                                 StagedUpload& staged, bool upsert);
// Removes an object (file and row, and folders it leaves empty); returns its record when it existed.
std::optional<StoredObject> remove_object(Ctx& ctx, const std::string& bucket, const std::string& name);
nlohmann::ordered_json object_json(const StoredObject& o);

// The signed link path for an object, relative to /storage/v1: "/object/sign/{bucket}/{name}?token=…".
// '%', '?' and '#' in the name are percent-encoded so the link keeps its shape; everything else is
// left for the client, which passes the whole link through encodeURI.
std::string signed_link_path(const std::string& bucket, const std::string& name, const std::string& token);
std::string sign_object_link(const Ctx& ctx, const std::string& bucket, const std::string& name,
                             int64_t expires_in_s);
enum class LinkError { invalid, expired };
// Checks that `token` is a live signed link for exactly bucket/name.
std::expected<void, LinkError> check_object_link(const Ctx& ctx, const std::string& bucket,
                                                 const std::string& name, const std::string& token);

}  // namespace quorella_local
