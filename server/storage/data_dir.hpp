// The data directory: what quorella-local may create, tighten and delete in it. A folder is its
// own when it holds the marker file, written when quorella-local creates the folder or starts in
// an empty one. A folder without the marker that holds the database was made by an earlier build
// and is adopted (marked, and what that build made inside is tightened). Anything else is
// somebody else's folder: no command writes into it and `reset` refuses it.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace quorella_local {

inline constexpr const char* kDataDirMarker = ".quorella-local";
inline constexpr const char* kDatabaseFile = "quorella-local.sqlite3";

enum class DataDirKind {
  missing,          // nothing there yet
  own,              // holds the marker
  earlier_build,    // no marker, but the database of an earlier build
  empty,            // an empty folder
  foreign,          // a folder with other things in it
  not_a_directory,  // a file or something else
};

DataDirKind inspect_data_dir(const std::filesystem::path& dir);

// Makes `dir` usable as a data directory: creates it (0700, parents as needed) when missing,
// marks an empty folder without changing its mode, adopts an earlier build's folder. Throws
// std::runtime_error (English, for the operator) for a foreign folder or a non-folder.
void prepare_data_dir(const std::filesystem::path& dir);

// Creates `dir` and every missing folder between `base` and it with mode 0700 (`base` itself
// must exist). Existing folders are left as they are. False when a folder could not be made.
bool make_private_dirs(const std::filesystem::path& base, const std::filesystem::path& dir);

// Creates an empty database file with mode 0600 when there is none, so that SQLite (and its WAL
// and shared-memory files, which copy the database file's mode) never make it readable to others.
void precreate_private_file(const std::filesystem::path& file);

// What `reset` deletes: the database and the folders of objects, mails and work files.
// Returns the entries removed (names relative to `dir`).
std::vector<std::string> remove_own_data(const std::filesystem::path& dir);

}  // namespace quorella_local
