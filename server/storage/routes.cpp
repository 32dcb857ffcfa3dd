/*
 * Serves the storage protocol under /storage/v1: uploads, signed links, downloads and removals. A
 * handler typically resolves the user with caller(), checks bucket and name, checks prefix or
 * owner, and only then touches the object store. Signed links and release files skip caller(), the
 * first because the token itself is the permission. Downloads end in send_file, which applies byte
 * ranges and streams from an open descriptor. Registration order matters, since the broad patterns
 * would also match the paths of the specific ones.
 */
#include "storage/routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "api/validate.hpp"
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
  // An internal failure keeps HTTP status 500; "404", "413" and "501" all go out as 400.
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
void key_conflict(httplib::Response& res, const std::string& name) {
  storage_error(res, "400", "InvalidKey", "Invalid Input",
                "Invalid key: " + name + " (it names a folder of other objects, or one of its folders is an object)");
}
void too_large(httplib::Response& res) {
  storage_error(res, "413", "EntityTooLarge", "Payload too large", "The object exceeded the maximum allowed size");
}
void not_supported(httplib::Response& res, const std::string& operation) {
  storage_error(res, "501", "NotSupported", "Not Implemented",
                "This storage operation is not supported by quorella-local: " + operation);
}

bool known_bucket(const std::string& b) { return b == kAudioBucket || b == kReleasesBucket; }

// The signed-in user behind the request, or empty for the anonymous key. False = answered.
bool caller(Ctx& ctx, const httplib::Request& req, httplib::Response& res, std::string& user_id) {
  // The API key is required even from a signed-in user. On every false return the response is
  // already filled in, so handlers just return.
  if (!require_apikey(ctx, req, res)) return false;
  const std::string token = bearer_token(req);
  // Cleared first so that an anonymous request cannot keep an earlier value. Success with an empty
  // id means anonymous, and each handler decides what that allows.
  user_id.clear();
  if (token.empty() || token == ctx.cfg.anon_key) return true;
  // A bearer token that is neither empty nor the anonymous key must verify; a bad one is refused,
  // not treated as anonymous.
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
  // The prefix ends in '/', so user "u1" may write "audio-temp/u1/a.mp3" but not
  // "audio-temp/u12/a.mp3". The name must have passed valid_object_name, which rules out ".."
  // segments. The releases bucket is not writable through these routes.
  return bucket == kAudioBucket && !user_id.empty() && name.starts_with(user_prefix(user_id));
}

bool is_audio_type(const std::string& type) {
  std::string t;
  // Parameters and case are ignored: "Audio/MPEG; x=1" is compared as "audio/mpeg". A bare
  // "audio/" has just 6 characters and does not count.
  for (char c : type.substr(0, type.find(';'))) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t.starts_with("audio/") && t.size() > 6;
}

// "attachment" with the object's file name, plain (ASCII, no quotes) and exact (RFC 5987).
std::string attachment_header(const std::string& name) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is used.
  const std::string base = name.substr(name.rfind('/') + 1);
  std::string plain;
  // Works byte by byte: a two-byte UTF-8 letter becomes "__". Quotes and backslashes would
  // otherwise end or distort the quoted string.
  for (unsigned char c : base) plain += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + url_encode(base);
}

// Owns the descriptor and the read buffer of one download. It is held by a shared_ptr, so the file
// closes when the last holder goes, be that an early return or the end of the transfer.
struct OpenFile {
  explicit OpenFile(int f) : fd(f), buf(64 * 1024) {}
  ~OpenFile() { ::close(fd); }
  int fd;
  std::vector<char> buf;
};

// The file's validator: its size and modification time, so a replaced object never matches.
std::string entity_tag(const struct stat& st) {
  // Two 64-bit numbers take at most 32 hex digits, which fit with quotes, dash and terminator. A
  // file of 255 bytes modified exactly 1 second after the epoch gives "ff-3b9aca00" in quotes.
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  return tag;
}

// Start and count, not the inclusive last byte that the Range header uses.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One range of a file of `size` bytes ("bytes=A-B", "bytes=A-", "bytes=-N"). Whole: none (the
// header is absent, malformed or names several ranges: the whole file is answered). Unsatisfiable:
// a range that starts past the end.
enum class RangeKind { whole, part, unsatisfiable };
// `out` has meaning only when the result is `part`. For 1000 bytes, "bytes=0-499" gives offset 0
// and length 500, and "bytes=-200" gives offset 800 and length 200.
RangeKind parse_range(const std::string& header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return RangeKind::whole;
  const std::string spec = header.substr(unit.size());
  if (spec.find(',') != std::string::npos) return RangeKind::whole;
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return RangeKind::whole;
  auto number = [](const std::string& text, std::uint64_t& value) {
    // Nineteen digits stay below 2^64, so the sum cannot overflow; a longer number makes the
    // header count as malformed.
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {  // the last N bytes
    if (!number(last, b)) return RangeKind::whole;
    // "bytes=-0" is well formed but asks for no bytes at all.
    if (b == 0) return RangeKind::unsatisfiable;
    // Asking for more than there is gives the whole file as a part: "bytes=-5000" of 1000 bytes is
    // offset 0, length 1000.
    out.length = std::min(b, size);
    out.offset = size - out.length;
    return size == 0 ? RangeKind::unsatisfiable : RangeKind::part;
  }
  if (!number(first, a)) return RangeKind::whole;
  // A reversed range such as "bytes=5-2" is malformed, so the header is ignored. An empty `last`
  // means up to the end.
  if (!last.empty() && (!number(last, b) || b < a)) return RangeKind::whole;
  // Also catches an empty file, for which `size - 1` below would wrap around.
  if (a >= size) return RangeKind::unsatisfiable;
  out.offset = a;
  // Both ends are inclusive, hence the + 1: "bytes=900-2000" of 1000 bytes gives min(2000, 999) -
  // 900 + 1 = 100.
  out.length = (last.empty() ? size - 1 : std::min(b, size - 1)) - a + 1;
  return RangeKind::part;
}

// Streams a file from disk. Uploaded objects that are not audio are served as attachments, and
// no type is ever sniffed, so an uploaded page is never shown as a page of this origin. A single
// byte range is answered with 206 and Content-Range (downloads resume with it), unless If-Range
// names another version of the file: then the whole file comes, with 200.
void send_file(const httplib::Request& req, httplib::Response& res, const fs::path& file, const std::string& content_type,
               const std::string& cache_control, const std::string& attachment_name = "") {
  // The ranges are ours to apply: the HTTP library's own answer to them keeps status 200.
  const_cast<httplib::Request&>(req).ranges.clear();
  // A link as the last path component fails to open and is answered like a missing object.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return not_found(res);
  // Taken over at once, so each return below closes the descriptor.
  auto f = std::make_shared<OpenFile>(fd);
  struct stat st {};
  // A folder can be opened for reading too, so the type is checked. Size and tag come from the
  // descriptor and so describe the file being sent, even if an upload puts a new one in its place
  // meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found(res);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string tag = entity_tag(st);
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", tag);
  if (!cache_control.empty()) res.set_header("Cache-Control", cache_control);
  // Release files come without an attachment name and so get no Content-Disposition.
  if (!attachment_name.empty() && !is_audio_type(content_type))
    res.set_header("Content-Disposition", attachment_header(attachment_name));
  ByteRange range{0, size};
  // If-Range must equal the tag exactly, quotes included; a date in that header does not match,
  // and the whole file is sent.
  if (req.has_header("Range") && (!req.has_header("If-Range") || req.get_header_value("If-Range") == tag)) {
    switch (parse_range(req.get_header_value("Range"), size, range)) {
      // Restores the full span, so the code below does not depend on what parse_range left in
      // `range`.
      case RangeKind::whole: range = {0, size}; break;
      case RangeKind::part:
        res.status = 206;
        // The header names the last byte inclusively: offset 900 and length 100 of 1000 give
        // "bytes 900-999/1000".
        res.set_header("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                            std::to_string(range.offset + range.length - 1) + "/" + std::to_string(size));
        break;
      case RangeKind::unsatisfiable:
        res.status = 416;
        // Tells the client the real size, from which it can form a range that fits.
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return res.set_content("", content_type);
    }
  }
  // Only an empty file gets here with length 0, and it has nothing to stream.
  if (range.length == 0) return res.set_content("", content_type);
  const std::uint64_t start = range.offset;
  // The provider runs after this function has returned; its copy of `f` keeps the file open until
  // then. It is called repeatedly, with `offset` counted from the start of the range, so `start`
  // is added.
  res.set_content_provider(static_cast<size_t>(range.length), content_type,
                           [f, start](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Sending less than `length` is fine, as the library asks again for
                             // the rest; each round is limited to the 64 KiB buffer.
                             const size_t want = std::min(length, f->buf.size());
                             const ssize_t n = ::pread(f->fd, f->buf.data(), want, static_cast<off_t>(start + offset));
                             // Zero bytes mean the file became shorter than announced: returning
                             // false breaks off the transfer, where going on would ask for the
                             // same bytes again.
                             return n > 0 && sink.write(f->buf.data(), static_cast<size_t>(n));
                           });
}

// Uploads are read straight into a staging file as they arrive. A request refused before its
// body is read ends its connection after the answer.
void handle_upload(Ctx& ctx, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader, bool is_post) {
  std::string user_id;
  const std::string bucket = req.matches[1];
  const std::string name = req.matches[2];
  // The unread rest of a body would be taken for the next request on a kept-alive connection, so
  // such answers also close it.
  auto refuse = [&](auto&& answer) {
    GuardedServer::close_after_response(res);
    answer();
  };
  if (!caller(ctx, req, res, user_id)) return GuardedServer::close_after_response(res);
  if (!valid_object_name(name)) return refuse([&] { invalid_key(res, name); });
  if (!may_write(bucket, name, user_id)) return refuse([&] { denied(res); });
  // PUT always replaces. POST replaces only when "x-upsert" is exactly "true".
  const bool upsert = !is_post || req.get_header_value("x-upsert") == "true";
  // An early check that spares the client sending the whole body; put_object repeats it once the
  // body is in.
  if (!upsert && find_object(ctx, bucket, name))
    return refuse([&] { storage_error(res, "409", "ResourceAlreadyExists", "Duplicate", "The resource already exists"); });

  StagedUpload staged(ctx);
  if (!staged.ok())
    return refuse([&] { storage_error(res, "500", "InternalError", "Internal Server Error", "Could not store the object"); });
  const int64_t cap = ctx.cfg.max_upload_bytes;
  bool over = false;
  // Tested before writing, so a block that would pass the limit is not stored at all: with a cap
  // of 100 and 90 received, a block of 20 stops the upload, while a block of 10 still fits. `over`
  // records why the reader was stopped.
  auto keep = [&](const char* data, size_t len) {
    if (staged.size() + static_cast<int64_t>(len) > cap) {
      over = true;
      return false;
    }
    return staged.write(data, len);
  };
  std::string content_type;
  std::string cache = req.get_header_value("cache-control");
  bool whole;
  if (req.is_multipart_form_data()) {
    // The first file part (the client names it "") is the object; "cacheControl" its max-age.
    enum class Part { file, cache_part, other } part = Part::other;
    bool have_file = false;
    std::optional<std::string> max_age;
    // The reader calls the first function at the head of each part and the second for its data,
    // possibly in many pieces, so `part` carries the choice from one to the other.
    whole = reader(
        [&](const httplib::MultipartFormData& p) {
          if (p.name == "cacheControl" && p.filename.empty()) {
            part = Part::cache_part;
            max_age = "";
          } else if (!have_file && (!p.filename.empty() || p.name.empty())) {
            // `have_file` makes later file parts fall to `other`, whose data is read and dropped.
            part = Part::file;
            have_file = true;
            content_type = p.content_type;
          } else {
            part = Part::other;
          }
          return true;
        },
        [&](const char* data, size_t len) {
          if (part == Part::file) return keep(data, len);
          // The cap keeps this form value from growing in memory. Only file data counts towards
          // the upload limit.
          if (part == Part::cache_part && max_age->size() + len <= 64) max_age->append(data, len);
          return true;
        });
    // The body has been read to its end here, so the connection may stay open.
    if (whole && !have_file)
      return storage_error(res, "400", "InvalidRequest", "Invalid Input", "No file was uploaded");
    // A form value of "3600" is stored as "max-age=3600" and takes the place of the request's own
    // cache-control header.
    if (max_age) cache = "max-age=" + *max_age;
  } else {
    content_type = req.get_header_value("Content-Type");
    whole = reader(keep);
  }
  if (content_type.empty()) content_type = "application/octet-stream";
  // A refused block also makes the reader return false, so the limit is tested first, then a disk
  // error; what remains is a body that broke off.
  if (over) return refuse([&] { too_large(res); });
  if (!staged.ok())
    return refuse([&] { storage_error(res, "500", "InternalError", "Internal Server Error", "Could not store the object"); });
  if (!whole)
    return refuse([&] { storage_error(res, "400", "InvalidRequest", "Invalid Input", "The upload did not arrive whole"); });
  // Flushes the last buffered bytes, so a disk error can still show up here as PutError::io.
  auto o = put_object(ctx, bucket, name, user_id, content_type, cache, staged, upsert);
  if (!o) {
    switch (o.error()) {
      case PutError::exists:
        return storage_error(res, "409", "ResourceAlreadyExists", "Duplicate", "The resource already exists");
      case PutError::conflict: return key_conflict(res, name);
      case PutError::io:
        return storage_error(res, "500", "InternalError", "Internal Server Error", "Could not store the object");
    }
  }
  // "Key" includes the bucket, unlike the name stored in the object's row.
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
  // Seconds from 1 to ten years: beyond that the expiry would not fit the token's clock.
  const double seconds = body && body->is_object() && body->contains("expiresIn") && (*body)["expiresIn"].is_number()
                             ? (*body)["expiresIn"].get<double>()
                             : std::nan("");
  // NaN stands for a missing or non-numeric value, so one test covers it together with the range.
  // The upper bound is 315360000 seconds.
  if (!std::isfinite(seconds) || seconds < 1 || seconds > static_cast<double>(kMaxLinkSeconds))
    return storage_error(res, "400", "InvalidRequest", "Invalid Input",
                         "expiresIn must be a number of seconds from 1 to " + std::to_string(kMaxLinkSeconds));
  // Fractions are cut off: 90.7 becomes 90. A value of 0.5 was already refused above.
  const int64_t expires = static_cast<int64_t>(seconds);
  // The object must be in the caller's own folder and also be recorded as theirs. An anonymous
  // caller fails the folder test, and so does everyone for the releases bucket.
  auto o = find_object(ctx, bucket, name);
  // Others' objects are invisible: the same answer as a missing one.
  if (!o || !may_write(bucket, name, user_id) || o->owner != user_id) return not_found(res);
  const std::string token = sign_object_link(ctx, bucket, name, expires);
  send_json(res, 200, Json{{"signedURL", signed_link_path(bucket, name, token)}});
}

void handle_signed_get(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string bucket = req.matches[1];
  const std::string path = req.matches[2];
  const std::string token = req.get_param_value("token");
  if (token.empty())
    return storage_error(res, "400", "InvalidRequest", "Invalid Input", "querystring must have required property 'token'");
  // The client passes the link through encodeURI, so a '%', '?' or '#' the link carries encoded
  // arrives encoded twice. The token names its object: it decides which reading is meant.
  std::vector<std::string> names{path};
  // For the object "50%.mp3" the link says "50%25.mp3" and encodeURI makes it "50%2525.mp3". One
  // decoding on arrival leaves "50%25.mp3", and this second one gives the stored name.
  if (path.find('%') != std::string::npos) {
    std::string once_more = percent_decode(path);
    if (once_more != path) names.push_back(std::move(once_more));
  }
  std::optional<std::string> name;
  bool any_valid = false;
  LinkError why = LinkError::invalid;
  for (const auto& n : names) {
    // Each reading is checked by itself, since a second decoding can bring in slashes, ".."
    // segments or control characters that the first did not show.
    if (!valid_object_name(n)) continue;
    any_valid = true;
    auto ok = check_object_link(ctx, bucket, n, token);
    if (ok) {
      name = n;
      break;
    }
    // An expiry seen for either reading decides the message, so the client learns that a new link
    // would help.
    if (ok.error() == LinkError::expired) why = LinkError::expired;
  }
  if (!any_valid) return invalid_key(res, path);
  if (!name)
    return storage_error(res, "400", "InvalidJWT", "invalid_jwt",
                         why == LinkError::expired ? "jwt expired" : "invalid signature");
  // A link can outlive its object, so a valid token may still lead to "not found".
  auto o = find_object(ctx, bucket, *name);
  if (!o) return not_found(res);
  send_file(req, res, object_file(ctx, bucket, *name), o->content_type, o->cache_control, *name);
}

void handle_public_get(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string bucket = req.matches[1];
  const std::string name = req.matches[2];
  // Release files come from their own folder, not from the object table, so there is no owner or
  // stored content type to consult.
  if (bucket != kReleasesBucket) return no_bucket(res);
  if (!valid_object_name(name)) return invalid_key(res, name);
  const fs::path root = ctx.cfg.releases_dir;
  const fs::path file = root / fs::path(name);
  std::error_code ec;
  // Links are resolved on both sides before comparing, because the root may itself be reached
  // through one. A link that leads out of the folder then yields a path starting with "..".
  const fs::path canon = fs::weakly_canonical(file, ec);
  const fs::path canon_root = fs::weakly_canonical(root, ec);
  const auto rel = canon.lexically_relative(canon_root);
  if (ec || rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(canon)) return not_found(res);
  // Taken from the requested name, not from a link's target; for "app.tar.gz" it is ".gz".
  const std::string ext = file.extension().string();
  const std::string type = ext == ".json" ? "application/json"
                         : ext == ".sig" || ext == ".txt" ? "text/plain; charset=utf-8"
                         : ext == ".gz" ? "application/gzip"
                                        : "application/octet-stream";
  // The resolved path is passed because send_file refuses a link as the last component. "no-cache"
  // lets clients keep a copy but makes them revalidate it before use.
  send_file(req, res, canon, type, "no-cache");
}

void handle_owner_get(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string user_id;
  if (!caller(ctx, req, res, user_id)) return;
  const std::string bucket = req.matches[1];
  const std::string name = req.matches[2];
  // Release files are readable by anyone who passed caller(), including the anonymous key.
  if (bucket == kReleasesBucket) return handle_public_get(ctx, req, res);
  if (!known_bucket(bucket)) return no_bucket(res);
  if (!valid_object_name(name)) return invalid_key(res, name);
  auto o = find_object(ctx, bucket, name);
  // The test for an empty id matters on its own: an object with an empty owner would otherwise
  // match an anonymous caller.
  if (!o || user_id.empty() || o->owner != user_id) return not_found(res);
  send_file(req, res, object_file(ctx, bucket, name), o->content_type, o->cache_control, name);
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
  // The entries are treated as full object names, not as prefixes. Names that are malformed,
  // missing or another user's are skipped without an error, and the answer lists what was really
  // removed.
  for (const auto& p : (*body)["prefixes"]) {
    if (!p.is_string()) continue;
    const std::string name = p.get<std::string>();
    if (!valid_object_name(name) || !may_write(bucket, name, user_id)) continue;
    auto o = find_object(ctx, bucket, name);
    if (!o || o->owner != user_id) continue;
    // remove_object looks the name up again in its own transaction, so an object removed in the
    // meantime is not reported. A name given twice is listed once.
    if (auto gone = remove_object(ctx, bucket, name)) removed.push_back(object_json(*gone));
  }
  send_json(res, 200, removed);
}
}  // namespace

void add_storage_routes(httplib::Server& server, Ctx& ctx) {
  const std::string obj = "/storage/v1/object";
  using httplib::ContentReader;
  using httplib::Request;
  using httplib::Response;
  // Operations of the storage protocol this server does not offer: said so in storage's shape.
  const std::pair<const char*, const char*> unsupported_posts[] = {
      {"/list/[^/]+", "list"},           {"/list-v2/[^/]+", "list-v2"},
      {"/move", "move"},                 {"/copy", "copy"},
      {"/upload/sign/.+", "signed upload URLs"}, {"/sign/[^/]+", "signing several objects"}};
  // These patterns must match the whole path, so "/sign/bucket" with a single segment lands here,
  // while "/sign/bucket/name" goes on to handle_sign.
  for (const auto& [pattern, what] : unsupported_posts)
    server.Post(obj + pattern, [what = std::string(what)](const Request&, Response& res) { not_supported(res, what); });
  server.Put(obj + "/upload/sign/.+", [](const Request&, Response& res) { not_supported(res, "signed upload URLs"); });
  // Has to precede the general GET route, which would take "info" for a bucket name.
  server.Get(obj + "/info/.+", [](const Request&, Response& res) { not_supported(res, "info"); });

  server.Post(obj + "/sign/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_sign(ctx, req, res); });
  server.Get(obj + "/sign/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_signed_get(ctx, req, res); });
  server.Get(obj + "/public/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_public_get(ctx, req, res); });
  // Shares its handler with the plain object path registered further down, so both forms follow
  // the same ownership rule.
  server.Get(obj + "/authenticated/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_owner_get(ctx, req, res); });
  // Uploads into the known buckets stream their bodies; any other bucket is answered below.
  const std::string upload = obj + "/(" + kAudioBucket + "|" + kReleasesBucket + ")/(.+)";
  // The ContentReader form makes the library call the handler before it reads the body, so
  // handle_upload can refuse early and write to disk as data comes in.
  server.Post(upload, [&ctx](const Request& req, Response& res, const ContentReader& reader) {
    handle_upload(ctx, req, res, reader, true);
  });
  server.Put(upload, [&ctx](const Request& req, Response& res, const ContentReader& reader) {
    handle_upload(ctx, req, res, reader, false);
  });
  // The credentials are checked first, so a caller without a valid key hears about that and not
  // about the bucket.
  auto unknown_bucket = [&ctx](const Request& req, Response& res) {
    std::string user_id;
    if (caller(ctx, req, res, user_id)) no_bucket(res);
  };
  server.Post(obj + "/([^/]+)/(.+)", unknown_bucket);
  server.Put(obj + "/([^/]+)/(.+)", unknown_bucket);
  // Must stay behind the sign, public and authenticated routes: "/public/app-releases/x" would
  // match here with "public" as its bucket.
  server.Get(obj + "/([^/]+)/(.+)", [&ctx](const auto& req, auto& res) { handle_owner_get(ctx, req, res); });
  // The path holds the bucket alone; the names to remove come in the JSON body.
  server.Delete(obj + "/([^/]+)", [&ctx](const auto& req, auto& res) { handle_remove(ctx, req, res); });
  server.Get("/storage/v1/status", [](const auto&, auto& res) { send_json(res, 200, Json{{"status", "ok"}}); });
  // Everything else under /storage/v1 (buckets, image rendering, caches, ...).
  auto other = [](const Request& req, Response& res) { not_supported(res, req.method + " " + req.path.substr(11)); };
  // Last, because it matches every GET path under the prefix, the status route included. The 11
  // characters cut off are "/storage/v1", so a request for "/storage/v1/bucket" is reported as
  // "GET /bucket".
  server.Get("/storage/v1/.*", other);
  server.Post("/storage/v1/.*", other);
  server.Put("/storage/v1/.*", other);
  server.Patch("/storage/v1/.*", other);
  server.Delete("/storage/v1/.*", other);
}

}  // namespace quorella_local
