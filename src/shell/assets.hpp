// The page files built into the executable: one zstd frame per file, in one blob placed in the
// executable's read-only data by the generated assets source (tools/embed_assets.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorella::shell {

struct AssetEntry {
  const char* path;          // relative to the page root, "/"-separated, e.g. "assets/index-1a2b.js"
  std::size_t offset;        // of the compressed frame in the blob
  std::size_t compressed;    // size of the compressed frame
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
  std::vector<unsigned char> data;
};

// The file for a URL path ("/", "/index.html", "/assets/x.js?v=1"). An unknown path without an
// extension is a route of the page and answers index.html; other unknown paths answer nullopt.
// Percent escapes are decoded; ".." segments never match.
std::optional<Asset> find_asset(const AssetTable& table, std::string_view url_path);

// Content-Type for a file name, by extension ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);

}  // namespace quorella::shell
