// Where the running program is installed, and replacing that folder with a verified package:
// unpacked into a new folder beside it (no absolute paths, no "..", no devices, FIFOs or hard
// links, no links out of the folder), then swapped in with one atomic exchange of the two
// folders, so at every instant the install folder holds either the whole old version or the
// whole new one. The old version is kept beside it until the new one has started once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "shell/updater/error.hpp"

namespace quorella::updater {

namespace fs = std::filesystem;

// A folder that updates itself holds this file (the release packages carry it) and the program
// at kProgramPath (the window program lives in its lib/quorella/).
inline constexpr std::string_view kInstallMarker = ".quorella-install";
inline constexpr std::string_view kProgramPath = "bin/quorella";

enum class InstallKind {
  self,             // a folder of our own package: the updater replaces it
  package_manager,  // the system's package manager owns the program: updates come through it
  unmanaged,        // anything else (a build tree, a copied program): not replaced
};

struct Installation {
  InstallKind kind = InstallKind::unmanaged;
  fs::path root;  // the install folder (kind self)
};

// The system's package query program (asked `-S -- PATH`: which package owns a file).
inline constexpr std::string_view kPackageQuery = "/usr/bin/dpkg-query";

// The program `executable` belongs to a package when it lies under /usr outside /usr/local or when
// `package_query` names its package (empty: not asked); it is ours when a folder up to three
// levels above it holds kInstallMarker and kProgramPath.
Installation locate_installation(const fs::path& executable, const fs::path& package_query = kPackageQuery);

// The folder with the mark `executable` lies in (up to three levels above it), without asking
// the package query; none when there is no such folder (then the program is not its own install).
std::optional<fs::path> marked_root(const fs::path& executable);

struct InstallLimits {
  std::uint64_t max_bytes = 2ull << 30;  // unpacked size of all files together
  std::uint64_t max_entries = 100000;
};

// Called at named points ("entry" after each unpacked entry, "unpacked", "swapped", "done");
// tests stop the process there.
using StepHook = std::function<void(std::string_view step)>;

// Unpacks the gzip-compressed tar at `archive_fd` beside `root` and swaps it in. On any refusal
// the install folder is untouched and nothing is left beside it.
Expected<void> install_package(int archive_fd, const fs::path& root, const InstallLimits& limits = {},
                               const StepHook& hook = {});

// Where the previous version is kept after an install.
fs::path previous_path(const fs::path& root);

// Where the package is downloaded, beside the install folder (kept while a download is
// interrupted, with what it came from in the same name plus ".json", so it can resume).
fs::path download_path(const fs::path& root);

// The new version has started: the kept previous version goes. Leftovers of interrupted installs
// and downloads go too.
void confirm_started(const fs::path& root);

// Puts the kept previous version back in place of the installed one.
Expected<void> roll_back(const fs::path& root);

}  // namespace quorella::updater
