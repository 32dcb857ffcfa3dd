/*
 * Turns a request's URL path into the bytes and content type of an embedded file. find_asset
 * decodes the path, looks it up in the sorted table and falls back to index.html when nothing
 * matches and the last segment has no dot. file_data then returns a view either straight into the
 * blob or into a cache of decompressed files. That cache and its mutex are the state kept between
 * calls, shared by the tables passed in.
 */
#include "shell/assets.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorella::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query and fragment are cut before decoding, so an escaped "%3F" stays part of the name.
// Escapes are decoded once and the checks run on the result, so "%2e%2e/x" is refused just as
// "../x" is.
std::optional<std::string> decode_path(std::string_view url_path) {
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c == '%') {
      // Two digits must follow the sign: in "a%2" i is 1, and 1 + 2 reaches the size 3, so the
      // path is refused. "%2F" gives 2 * 16 + 15 = 47, a slash.
      if (i + 2 >= url_path.size()) return std::nullopt;
      int hi = hex_value(url_path[i + 1]), lo = hex_value(url_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.front() == '/') out.erase(0, 1);
  if (out.empty()) return std::string("index.html");
  if (out.find('\0') != std::string::npos) return std::nullopt;
  // Reject any "." or ".." segment and backslashes: the table holds only clean paths anyway.
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    std::string_view seg(out.data() + start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  if (out.find('\\') != std::string::npos) return std::nullopt;
  return out;
}

// lower_bound stops at the first entry not less than `path`, which may be the next larger name or
// the end, hence the equality test. Entries must be in string_view's byte order, or existing files
// are missed.
const AssetEntry* lookup(const AssetTable& table, std::string_view path) {
  const AssetEntry* end = table.entries + table.count;
  const AssetEntry* it = std::lower_bound(table.entries, end, path, [](const AssetEntry& e, std::string_view p) {
    return std::string_view(e.path) < p;
  });
  if (it != end && std::string_view(it->path) == path) return it;
  return nullptr;
}

// Looks at the last segment alone: "v1.2/users" has no extension although its directory has a dot.
bool has_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.find('.') != std::string_view::npos;
}

// The bytes of one file for the rest of the run (see Asset::data).
std::optional<std::span<const unsigned char>> file_data(const AssetTable& table, const AssetEntry& entry) {
  const unsigned char* stored = table.blob + entry.offset;
  if (entry.compressed == 0) return std::span<const unsigned char>(stored, entry.size);
  // Decompressed files, by entry; never removed, so the spans handed out stay valid.
  static std::mutex mutex;
  static std::unordered_map<const AssetEntry*, std::unique_ptr<unsigned char[]>> files;
  // Held through the decompression too, so simultaneous first requests for a file decompress it
  // once.
  std::lock_guard lock(mutex);
  auto& file = files[&entry];
  if (!file) {
    auto bytes = std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(entry.size, 1));
    std::size_t got = ZSTD_decompress(bytes.get(), entry.size, stored, entry.compressed);
    if (ZSTD_isError(got) || got != entry.size) {
      // Removes the empty slot that files[&entry] made, so a later request tries again; `file`
      // dangles from here on.
      files.erase(&entry);
      return std::nullopt;
    }
    file = std::move(bytes);
  }
  return std::span<const unsigned char>(file.get(), entry.size);
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".wasm", "application/wasm"},
  };
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto [ext, type] : kTypes) {
    if (lower.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(const AssetTable& table, std::string_view url_path) {
  auto path = decode_path(url_path);
  if (!path) return std::nullopt;
  const AssetEntry* entry = lookup(table, *path);
  // A missing "assets/x.js" has a dot and stays unmatched, so a script request is not answered
  // with HTML.
  if (!entry && !has_extension(*path)) entry = lookup(table, "index.html");
  if (!entry) return std::nullopt;
  auto data = file_data(table, *entry);
  if (!data) return std::nullopt;
  // Path and type come from the entry found, so a route such as "settings" is labelled text/html.
  return Asset{entry->path, content_type_for(entry->path), *data};
}

}  // namespace quorella::shell
