// Object storage on disk: names checked, files under {data}/objects/{bucket}/, metadata in SQLite,
// and signed links (HS256 tokens naming "bucket/path" with an expiry).
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace quorella_local {

inline constexpr const char* kAudioBucket = "audio-uploads";
inline constexpr const char* kReleasesBucket = "app-releases";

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

// A relative object name made of non-empty segments, none "." or "..", no backslash, no control
// characters, at most 1024 bytes.
bool valid_object_name(const std::string& name);
// The user's own folder in the audio bucket: "audio-temp/{user id}/".
std::string user_prefix(const std::string& user_id);

std::filesystem::path object_file(const Ctx& ctx, const std::string& bucket, const std::string& name);
std::optional<StoredObject> find_object(Ctx& ctx, const std::string& bucket, const std::string& name);

enum class PutError { exists, io };
std::expected<StoredObject, PutError> put_object(Ctx& ctx, const std::string& bucket,
                                                 const std::string& name, const std::string& owner,
                                                 const std::string& content_type,
                                                 const std::string& cache_control,
                                                 const std::string& bytes, bool upsert);
// Removes an object (file and row); returns its record when it existed.
std::optional<StoredObject> remove_object(Ctx& ctx, const std::string& bucket, const std::string& name);
nlohmann::ordered_json object_json(const StoredObject& o);

std::string sign_object_link(const Ctx& ctx, const std::string& bucket, const std::string& name,
                             int64_t expires_in_s);
enum class LinkError { invalid, expired };
// Checks that `token` is a live signed link for exactly bucket/name.
std::expected<void, LinkError> check_object_link(const Ctx& ctx, const std::string& bucket,
                                                 const std::string& name, const std::string& token);

}  // namespace quorella_local
