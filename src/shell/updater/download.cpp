/*
 * Fetches an update manifest into memory, or a file into a descriptor, over libcurl. Both entry
 * points fill a Transfer, and make_handle passes its address to the callbacks: headers are
 * gathered first, `announce` judges the answer when the first body bytes come, then `on_data`
 * stores them. A callback can only stop the transfer, so it leaves the cause in the Transfer's
 * flags, and the entry points turn flags, status and curl code into one result. A file download
 * can continue an earlier one, with a Resume carrying the facts in and out.
 */
#include "shell/updater/download.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "shell/updater/curl_library.hpp"

namespace quorella::updater {
namespace {

constexpr std::uint64_t kManifestLimit = 1u << 20;

// State of one request. The callbacks reach it through a raw pointer, so it must stay in place
// until the handle is cleaned up. Either `text` or `fd` is the destination; `received` counts this
// request's bytes only, so the file's length is base + received.
struct Transfer {
  const Curl* lib = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  std::string* text = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  std::uint64_t base = 0;  // bytes the file held before this transfer (a resumed one)
  bool started = false;
  bool over_limit = false;
  bool stale = false;
  Resume* resume = nullptr;
  // The final answer's headers (reset on each status line: redirects come first).
  std::string etag, last_modified, content_range;
  bool bad_status = false;
  int write_errno = 0;
  const DownloadEvents* events = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};


bool status_ok(const Transfer& t) {
  long code = 0;
  t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  return code >= 200 && code < 300;
}

// Gives -1 when the server announced no length, as with a chunked answer.
curl_off_t header_length(const Transfer& t) {
  curl_off_t length = -1;
  t.lib->easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length;
}

// "bytes FIRST-LAST/TOTAL".
bool parse_content_range(const std::string& value, std::uint64_t& first, std::uint64_t& last, std::uint64_t& total) {
  unsigned long long a = 0, b = 0, n = 0;
  char tail = 0;
  if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &n, &tail) != 3) return false;
  first = a, last = b, total = n;
  return a <= b && b < n;
}

// The answer starts: a resumed transfer checks that the range continues the same file, or starts
// over when the whole file comes; then the events learn the total.
bool announce(Transfer& t) {
  // A repeated call does nothing, so the one download_to makes after the transfer matters only
  // when no body came.
  if (t.started) return true;
  t.started = true;
  long status = 0;
  t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  const curl_off_t length = header_length(t);
  std::optional<std::uint64_t> total =
      length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
  if (t.resume) {
    Resume& r = *t.resume;
    r.remote_validator = !t.etag.empty() ? t.etag : t.last_modified;
    // With base 500 and total 1000, "bytes 500-999/1000" passes: it starts at 500, and 999 + 1 is
    // 1000. Another start, an early end, another total or a different validator means the parts
    // may belong to different files. An answer without a validator is accepted.
    if (status == 206) {
      std::uint64_t first = 0, last = 0, whole = 0;
      if (t.base == 0 || !parse_content_range(t.content_range, first, last, whole) || first != t.base ||
          last + 1 != whole || whole != r.total || (!r.remote_validator.empty() && r.remote_validator != r.validator)) {
        t.stale = true;
        return false;
      }
      // Content-Length counts only the remaining part here, 500 in that example, so the whole size
      // replaces it.
      total = whole;
      r.remote_validator = r.validator;
    } else if (t.base > 0) {
      // The whole file again: what the file held is dropped.
      if (ftruncate(t.fd, 0) != 0 || lseek(t.fd, 0, SEEK_SET) != 0) {
        t.write_errno = errno;
        return false;
      }
      t.base = 0;
    }
    r.remote_total = total;
    if (total && *total > t.limit) {
      t.over_limit = true;
      return false;
    }
    if (r.answered) r.answered(r);
  }
  if (t.events && t.events->started) t.events->started(total);
  // Bytes already held are reported in one step, so that the steps add up to the total: 500 now
  // and 500 from on_data.
  if (t.base > 0 && t.events && t.events->progress) t.events->progress(t.base);
  return true;
}

std::size_t on_header(char* data, std::size_t one, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t size = one * count;
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.etag.clear(), t.last_modified.clear(), t.content_range.clear();
    return size;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Longer values are ignored and not treated as an error: returning anything but `size` would end
  // the transfer.
  if (value.size() > 1024) return size;
  // A weak tag cannot validate a range.
  if (name == "etag" && !value.starts_with("W/")) t.etag = value;
  if (name == "last-modified") t.last_modified = value;
  if (name == "content-range") t.content_range = value;
  return size;
}

std::size_t on_data(char* data, std::size_t one, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t size = one * count;
  // The manifest's refusals are read too: the storage server says "not found" in its body.
  if (!t.text && !status_ok(t)) {
    // Returning 0 makes curl report a write error, so this flag is what lets download_to name the
    // status instead.
    t.bad_status = true;
    return 0;
  }
  if (!announce(t)) return 0;
  // Checked before storing: with limit 1000, base 500 and 400 received, a block of 200 would reach
  // 1100 and is refused unwritten.
  if (t.base + t.received + size > t.limit) {
    t.over_limit = true;
    return 0;
  }
  if (t.text) {
    t.text->append(data, size);
  } else {
    std::size_t done = 0;
    // A write may take only part of the block or be interrupted by a signal. A result of 0 is
    // treated as a full disk, so the loop cannot spin without progress.
    while (done < size) {
      const ssize_t n = write(t.fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        t.write_errno = n < 0 ? errno : ENOSPC;
        return 0;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  t.received += size;
  if (t.events && t.events->progress) t.events->progress(size);
  return size;
}

// curl calls this while it waits as well, so a cancel works without new data; a nonzero result
// ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.cancel && t.cancel->load() ? 1 : 0;
}

// t.limit must be set before this call, because its value is copied into the handle. The caller
// cleans the handle up; null means that libcurl or a handle could not be had.
CURL* make_handle(const std::string& url, Transfer& t) {
  t.lib = updater::curl();
  CURL* curl = t.lib ? t.lib->easy_init() : nullptr;
  if (!curl) return nullptr;
  t.curl = curl;
  t.lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
  t.lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  t.lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  t.lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  t.lib->easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  t.lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  t.lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls for a minute has failed.
  t.lib->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Less than 1 byte per second for 60 seconds ends in CURLE_OPERATION_TIMEDOUT, which download_to
  // counts as interrupted if bytes had arrived.
  t.lib->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  t.lib->easy_setopt(curl, CURLOPT_USERAGENT, "quorella-updater");
  t.lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  t.lib->easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  t.lib->easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  t.lib->easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  t.lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  t.lib->easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Without this curl would not call on_progress, and `cancel` would have no effect.
  t.lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // Refuses an announced length over the limit before the body comes; on_data covers answers
  // without a length and adds the bytes already held.
  t.lib->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
  return curl;
}

// The storage server answers a missing object with 400 and {"statusCode":"404", ...}.
bool storage_not_found(const std::string& body) {
  // Parsing without exceptions turns a malformed body into a discarded value, which is not an
  // object.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find("statusCode");
  return it != doc.end() && ((it->is_string() && *it == "404") || (it->is_number_integer() && *it == 404));
}

std::string check_failed_text(const std::string& why) { return "No pudimos buscar actualizaciones: " + why; }
std::string download_failed_text(const std::string& why) { return "No pudimos descargar la actualización: " + why; }

}  // namespace

// An empty optional means that no manifest is published, which is not an error: a 204, a 404 or
// the storage server's own form of "not found". A status such as 500 is a failed check.
Expected<std::optional<std::string>> fetch_manifest(const std::string& url) {
  std::string text;
  Transfer t;
  t.text = &text;
  t.limit = kManifestLimit;
  CURL* curl = make_handle(url, t);
  if (!curl) return refuse(UpdateCode::check_failed, check_failed_text("no se pudo preparar la conexión"));
  curl_slist* headers = t.lib->slist_append(nullptr, "Accept: application/json");
  t.lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  t.lib->easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode rc = t.lib->easy_perform(curl);
  long status = 0;
  t.lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  t.lib->slist_free_all(headers);
  t.lib->easy_cleanup(curl);
  if (status == 204 || status == 404 || (rc == CURLE_OK && status == 400 && storage_not_found(text)))
    return std::optional<std::string>();
  if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
    return refuse(UpdateCode::bad_manifest, "La información de la actualización no es válida.");
  if (t.bad_status || (rc == CURLE_OK && (status < 200 || status >= 300)))
    return refuse(UpdateCode::check_failed, check_failed_text("el servidor respondió " + std::to_string(status)));
  if (rc != CURLE_OK) return refuse(UpdateCode::check_failed, check_failed_text(t.lib->easy_strerror(rc)));
  return std::optional<std::string>(std::move(text));
}

Expected<std::uint64_t> download_to(const std::string& url, int fd, std::uint64_t limit, const DownloadEvents& events,
                                    const std::atomic<bool>* cancel, Resume* resume) {
  Transfer t;
  t.fd = fd;
  t.limit = limit;
  t.events = &events;
  t.cancel = cancel;
  t.resume = resume;
  // Continuing needs a validator and a part shorter than the whole. An offset of 1000 out of 1000,
  // or any offset without a validator, leads to the branch that empties the file.
  const bool ranged = resume && resume->offset > 0 && !resume->validator.empty() && resume->offset < resume->total;
  if (resume) {
    resume->remote_validator.clear();
    resume->remote_total.reset();
    resume->interrupted = resume->stale = false;
  }
  if (ranged) {
    t.base = resume->offset;
    // on_data writes at the descriptor's current position, so it must stand at the end of the held
    // part.
    if (lseek(fd, static_cast<off_t>(t.base), SEEK_SET) < 0) return refuse(UpdateCode::io, download_failed_text(std::strerror(errno)));
  } else if (resume && resume->offset > 0) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return refuse(UpdateCode::io, download_failed_text(std::strerror(errno)));
  }
  CURL* curl = make_handle(url, t);
  if (!curl) return refuse(UpdateCode::download_failed, download_failed_text("no se pudo preparar la conexión"));
  curl_slist* headers = nullptr;
  if (ranged) {
    // "500-" asks for everything from byte 500 on. If-Range makes the server send the whole file
    // with 200 when the validator no longer matches, and `announce` then starts over.
    const std::string from = std::to_string(t.base) + "-";
    t.lib->easy_setopt(curl, CURLOPT_RANGE, from.c_str());
    headers = t.lib->slist_append(headers, ("If-Range: " + resume->validator).c_str());
    t.lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  const CURLcode rc = t.lib->easy_perform(curl);
  long status = 0;
  t.lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (ranged && status == 416) t.stale = true;  // the file is no longer as long as it was
  if (rc == CURLE_OK && status >= 200 && status < 300) announce(t);  // an empty body still starts and finishes
  t.lib->easy_cleanup(curl);
  t.lib->slist_free_all(headers);
  if (resume) {
    resume->stale = t.stale;
    // Marks an attempt that can be continued: bytes arrived and the connection failed, not the
    // disk, the limit or the match with the earlier file. A cancel does not count, as its curl
    // code is not in the list.
    resume->interrupted = t.received > 0 && !t.stale && !t.over_limit && t.write_errno == 0 &&
                          (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT ||
                           rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR);
  }
  // The order matters: a callback that stops the transfer also leaves a curl error, so the
  // specific flags are tested before the general code. A 416 with a body sets both `stale` and
  // `bad_status` and is reported as another version of the file.
  if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
    return refuse(UpdateCode::too_large, "La actualización es más grande de lo permitido; no se descargará.");
  if (t.write_errno == ENOSPC || t.write_errno == EDQUOT)
    return refuse(UpdateCode::disk_full, "No hay espacio suficiente en el disco para descargar la actualización.");
  if (t.write_errno != 0) return refuse(UpdateCode::io, download_failed_text(std::strerror(t.write_errno)));
  if (t.stale) return refuse(UpdateCode::download_failed, download_failed_text("el servidor envió otra versión del archivo"));
  if (t.bad_status || (rc == CURLE_OK && (status < 200 || status >= 300)))
    return refuse(UpdateCode::download_failed, download_failed_text("el servidor respondió " + std::to_string(status)));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return refuse(UpdateCode::download_failed, download_failed_text("cancelada"));
  if (rc != CURLE_OK) return refuse(UpdateCode::download_failed, download_failed_text(t.lib->easy_strerror(rc)));
  // The file's whole length: 500 held and 500 received give 1000, and after a start from zero
  // `base` is 0.
  return t.base + t.received;
}

}  // namespace quorella::updater
