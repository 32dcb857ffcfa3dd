// The updater's refusals: a stable code to branch on beside the Spanish text shown to the user.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace quorella::updater {

enum class UpdateCode {
  check_failed,     // the manifest could not be fetched (network, status outside 2xx)
  bad_manifest,     // the manifest is not the JSON object the updater reads
  no_package,       // the manifest names no package for this platform
  not_newer,        // the offered or signed version is not above the running one
  bad_key,          // the configured public key is missing or malformed
  bad_signature,    // the signature is malformed or does not verify
  key_mismatch,     // the package was signed with another key (key id)
  comment_mismatch, // the signed comment does not name the manifest's version and file
  download_failed,  // the package could not be downloaded completely
  too_large,        // the package is over the size limit
  bad_archive,      // the package is not a readable archive or lacks the program
  unsafe_archive,   // an entry would land outside the folder or is a device, FIFO or hard link
  not_installable,  // this copy was not installed from a package of ours
  package_managed,  // the system's package manager owns this copy
  not_writable,     // the install folder (or its parent) cannot be written by the user
  disk_full,        // no space left while writing
  io,               // another file system failure
  busy,             // another download or install is running
};

constexpr std::string_view to_string(UpdateCode code) {
  switch (code) {
    case UpdateCode::check_failed: return "check_failed";
    case UpdateCode::bad_manifest: return "bad_manifest";
    case UpdateCode::no_package: return "no_package";
    case UpdateCode::not_newer: return "not_newer";
    case UpdateCode::bad_key: return "bad_key";
    case UpdateCode::bad_signature: return "bad_signature";
    case UpdateCode::key_mismatch: return "key_mismatch";
    case UpdateCode::comment_mismatch: return "comment_mismatch";
    case UpdateCode::download_failed: return "download_failed";
    case UpdateCode::too_large: return "too_large";
    case UpdateCode::bad_archive: return "bad_archive";
    case UpdateCode::unsafe_archive: return "unsafe_archive";
    case UpdateCode::not_installable: return "not_installable";
    case UpdateCode::package_managed: return "package_managed";
    case UpdateCode::not_writable: return "not_writable";
    case UpdateCode::disk_full: return "disk_full";
    case UpdateCode::io: return "io";
    case UpdateCode::busy: return "busy";
  }
  return "io";
}

struct UpdateError {
  UpdateCode code = UpdateCode::io;
  std::string text;  // Spanish

  bool operator==(const UpdateError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const UpdateError& e) { return out << to_string(e.code) << ": " << e.text; }

template <class T>
using Expected = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> refuse(UpdateCode code, std::string text) {
  return std::unexpected(UpdateError{code, std::move(text)});
}

}  // namespace quorella::updater
