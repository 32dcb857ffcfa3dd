#include "storage/routes.hpp"

#include <fstream>
#include <sstream>

#include "auth/routes.hpp"
#include "auth/tokens.hpp"
#include "core/http.hpp"
#include "storage/objects.hpp"

namespace quorella_local {

namespace {
namespace fs = std::filesystem;

// Storage errors travel as HTTP 400 with the real status in `statusCode`, like the hosted server.
void storage_error(httplib::Response& res, const std::string& status_code, const std::string& code,
                   const std::string& error, const std::string& message) {
  send_json(res, status_code == "500" ? 500 : 400,
            Json{{"statusCode", status_code}, {"code", code}, {"error", error}, {"message", message}});
}
void no_bucket(httplib::Response& res) {
  storage_error(res, "404", "NoSuchBucket", "Bucket not found", "Bucket not found");
}
void not_found(httplib::Response& res) {
  storage_error(res, "404", "NoSuchKey", "not_found", "Object not found");
}
void denied(httplib::Response& res) {
  storage_error(res, "403", "AccessDenied", "Unauthorized", "new row violates row-level security policy");
}
void invalid_key(httplib::Response& res, const std::string& name) {
  storage_error(res, "400", "InvalidKey", "Invalid Input", "Invalid key: " + name);
}

bool known_bucket(const std::string& b) { return b == kAudioBucket || b == kReleasesBucket; }

// The signed-in user behind the request, or empty for the anonymous key. False = answered.
bool caller(Ctx& ctx, const httplib::Request& req, httplib::Response& res, std::string& user_id) {
  if (!require_apikey(ctx, req, res)) return false;
  const std::string token = bearer_token(req);
  user_id.clear();
  if (token.empty() || token == ctx.cfg.anon_key) return true;
  auto p = check_access_token(ctx, token);
  if (!p) {
    const auto& f = p.error();
    storage_error(res, "403", "InvalidJWT", "Unauthorized",
                  f.detail == "token is expired" ? "jwt expired"
                  : f.kind == BearerError::session_not_found ? "invalid session"
                                                               : "invalid signature");
    return false;
  }
  user_id = p->user_id;
  return true;
}

// May `user_id` write, sign or remove `name` in `bucket`?
bool may_write(const std::string& bucket, const std::string& name, const std::string& user_id) {
  return bucket == kAudioBucket && !user_id.empty() && name.starts_with(user_prefix(user_id));
}

void send_file(httplib::Response& res, const fs::path& file, const std::string& content_type,
               const std::string& cache_control) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return not_found(res);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!cache_control.empty()) res.set_header("Cache-Control", cache_control);
  res.status = 200;
  res.set_content(ss.str(), content_type);
}

void handle_upload(Ctx& ctx, const httplib::Request& req, httplib::Response& res, bool is_post) {
  std::string user_id;
  if (!caller(ctx, req, res, user_id)) return;
  const std::string bucket = req.matches[1];
  const std::string name = req.matches[2];
  if (!known_bucket(bucket)) return no_bucket(res);
  if (!valid_object_name(name)) return invalid_key(res, name);
  if (!may_write(bucket, name, user_id)) return denied(res);

  std::string content_type, bytes;
  std::string cache = req.get_header_value("cache-control");
  if (req.is_multipart_form_data()) {
    const httplib::MultipartFormData* file = nullptr;
    for (const auto& [key, part] : req.files) {
      if (key == "cacheControl" && part.filename.empty()) cache = "max-age=" + part.content;
      else if (!file && (!part.filename.empty() || key.empty())) file = &part;
    }
    if (!file) return storage_error(res, "400", "InvalidRequest", "Invalid Input", "No file was uploaded");
    bytes = file->content;
    content_type = file->content_type.empty() ? "application/octet-stream" : file->content_type;
  } else {
    bytes = req.body;
    content_type = req.get_header_value("Content-Type");
    if (content_type.empty()) content_type = "application/octet-stream";
  }
  if (static_cast<int64_t>(bytes.size()) > ctx.cfg.max_upload_bytes)
    return storage_error(res, "413", "EntityTooLarge", "Payload too large",
                         "The object exceeded the maximum allowed size");
  const bool upsert = !is_post || req.get_header_value("x-upsert") == "true";
  auto o = put_object(ctx, bucket, name, user_id, content_type, cache, bytes, upsert);
  if (!o) {
    if (o.error() == PutError::exists)
      return storage_error(res, "409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
    return storage_error(res, "500", "InternalError", "Internal Server Error", "Could not store the object");
  }
  send_json(res, 200, Json{{"Id", o->id}, {"Key", bucket + "/" + name}});
}

void handle_sign(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string user_id;
  if (!caller(ctx, req, res, user_id)) return;
  const std::string bucket = req.matches[1];
  const std::string name = req.matches[2];
  if (!known_bucket(bucket)) return no_bucket(res);
  if (!valid_object_name(name)) return invalid_key(res, name);
  const auto body = parse_json(req);
  if (!body || !body->is_object() || !body->contains("expiresIn") ||
      !(*body)["expiresIn"].is_number() || (*body)["expiresIn"].get<double>() < 1)
    return storage_error(res, "400", "InvalidRequest", "Invalid Input", "expiresIn must be a positive number");
  const int64_t expires = static_cast<int64_t>((*body)["expiresIn"].get<double>());
  auto o = find_object(ctx, bucket, name);
  // Others' objects are invisible: the same answer as a missing one.
  if (!o || !may_write(bucket, name, user_id) || o->owner != user_id) return not_found(res);
  const std::string token = sign_object_link(ctx, bucket, name, expires);
  send_json(res, 200, Json{{"signedURL", "/object/sign/" + bucket + "/" + name + "?token=" + token}});
}

void handle_signed_get(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string bucket = req.matches[1];
  const std::string name = req.matches[2];
  const std::string token = req.get_param_value("token");
  if (token.empty())
    return storage_error(res, "400", "InvalidRequest", "Invalid Input", "querystring must have required property 'token'");
  if (!valid_object_name(name)) return invalid_key(res, name);
  auto ok = check_object_link(ctx, bucket, name, token);
  if (!ok)
    return storage_error(res, "400", "InvalidJWT", "invalid_jwt",
                         ok.error() == LinkError::expired ? "jwt expired" : "invalid signature");
  auto o = find_object(ctx, bucket, name);
  if (!o) return not_found(res);
  send_file(res, object_file(ctx, bucket, name), o->content_type, o->cache_control);
}

void handle_public_get(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string bucket = req.matches[1];
  const std::string name = req.matches[2];
  if (bucket != kReleasesBucket) return no_bucket(res);
  if (!valid_object_name(name)) return invalid_key(res, name);
  const fs::path root = ctx.cfg.releases_dir;
  const fs::path file = root / fs::path(name);
  std::error_code ec;
  const fs::path canon = fs::weakly_canonical(file, ec);
  const fs::path canon_root = fs::weakly_canonical(root, ec);
  const auto rel = canon.lexically_relative(canon_root);
  if (ec || rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(canon)) return not_found(res);
  const std::string ext = file.extension().string();
  const std::string type = ext == ".json" ? "application/json"
                         : ext == ".sig" || ext == ".txt" ? "text/plain; charset=utf-8"
                         : ext == ".gz" ? "application/gzip"
                                        : "application/octet-stream";
  send_file(res, canon, type, "no-cache");
}

void handle_owner_get(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string user_id;
  if (!caller(ctx, req, res, user_id)) return;
  const std::string bucket = req.matches[1];
  const std::string name = req.matches[2];
  if (bucket == kReleasesBucket) return handle_public_get(ctx, req, res);
  if (!known_bucket(bucket)) return no_bucket(res);
  if (!valid_object_name(name)) return invalid_key(res, name);
  auto o = find_object(ctx, bucket, name);
  if (!o || user_id.empty() || o->owner != user_id) return not_found(res);
  send_file(res, object_file(ctx, bucket, name), o->content_type, o->cache_control);
}

void handle_remove(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string user_id;
  if (!caller(ctx, req, res, user_id)) return;
  const std::string bucket = req.matches[1];
  if (!known_bucket(bucket)) return no_bucket(res);
  const auto body = parse_json(req);
  if (!body || !body->is_object() || !body->contains("prefixes") || !(*body)["prefixes"].is_array())
    return storage_error(res, "400", "InvalidRequest", "Invalid Input", "body must have required property 'prefixes'");
  Json removed = Json::array();
  for (const auto& p : (*body)["prefixes"]) {
    if (!p.is_string()) continue;
    const std::string name = p.get<std::string>();
    if (!valid_object_name(name) || !may_write(bucket, name, user_id)) continue;
    auto o = find_object(ctx, bucket, name);
    if (!o || o->owner != user_id) continue;
    if (auto gone = remove_object(ctx, bucket, name)) removed.push_back(object_json(*gone));
  }
  send_json(res, 200, removed);
}
}  // namespace

void add_storage_routes(httplib::Server& server, Ctx& ctx) {
  const std::string obj = "/storage/v1/object";
  server.Post(obj + "/sign/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_sign(ctx, req, res); });
  server.Get(obj + "/sign/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_signed_get(ctx, req, res); });
  server.Get(obj + "/public/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_public_get(ctx, req, res); });
  server.Get(obj + "/authenticated/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_owner_get(ctx, req, res); });
  server.Post(obj + "/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_upload(ctx, req, res, true); });
  server.Put(obj + "/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_upload(ctx, req, res, false); });
  server.Get(obj + "/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_owner_get(ctx, req, res); });
  server.Delete(obj + "/([^/]+)", [&ctx](const auto& req, auto& res) { handle_remove(ctx, req, res); });
  server.Get("/storage/v1/status", [](const auto&, auto& res) { send_json(res, 200, Json{{"status", "ok"}}); });
}

}  // namespace quorella_local
