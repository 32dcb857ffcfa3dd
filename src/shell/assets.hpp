// The page files built into the executable, in one blob placed in the executable's read-only data
// by the generated assets source (tools/embed_assets.cpp): one zstd frame per file where that
// saves at least a quarter of it, else the file as it is (images, fonts and other files that are
// compressed already).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorella::shell {

struct AssetEntry {
  const char* path;          // relative to the page root, "/"-separated, e.g. "assets/index-1a2b.js"
  std::size_t offset;        // of the compressed frame in the blob
  std::size_t compressed;    // size of the compressed frame; 0: the file is stored as it is
  std::size_t size;          // size of the file
};

struct AssetTable {
  const AssetEntry* entries;  // sorted by path
  std::size_t count;
  const unsigned char* blob;
};

struct Asset {
  std::string path;          // the file that answers (index.html for unknown page routes)
  std::string content_type;
  // The file's bytes, valid for the rest of the run: the executable's own read-only data for a
  // file stored as it is, else the file decompressed once, on its first request, and kept. The
  // answer is served from here without copying it.
  std::span<const unsigned char> data;
};

// The file for a URL path ("/", "/index.html", "/assets/x.js?v=1"). An unknown path without an
// extension is a route of the page and answers index.html; other unknown paths answer nullopt.
// Percent escapes are decoded; ".." segments never match. nullopt also for a frame that does not
// decompress to its recorded size. Any thread.
std::optional<Asset> find_asset(const AssetTable& table, std::string_view url_path);

// Content-Type for a file name, by extension ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);

}  // namespace quorella::shell
