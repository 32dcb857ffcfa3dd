// The updater's two steps, as the shell calls them from a worker thread: the check (the manifest
// and whether its version is above the running one) and the download and install of the offer
// (the package downloaded beside the install folder, verified against the public key before
// anything else, unpacked and swapped in).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/updater/download.hpp"
#include "shell/updater/error.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"

namespace quorella::updater {

struct UpdaterSettings {
  std::string endpoint;         // the manifest's URL
  std::string public_key;       // base64 of the minisign public key file (or the file's text)
  std::string running_version;  // this program's version
  fs::path executable;          // this program
  fs::path package_query{kPackageQuery};  // see locate_installation
  std::uint64_t max_package = 512ull << 20;
  InstallLimits limits;
};

struct Offer {
  Manifest manifest;
  InstallKind kind = InstallKind::unmanaged;  // how this copy receives it
};

// None when no public key is configured, the server has no manifest or its version is not above
// the running one.
Expected<std::optional<Offer>> check_for_update(const UpdaterSettings& settings);

// The package open at `fd` is the one the manifest offers: the signature verifies with `key`, and
// its trusted comment names the manifest's version and the package's file name. The version must
// be above `running`, so an old package, validly signed, is never taken for a new one.
Expected<void> verify_package(const Manifest& manifest, const PublicKey& key, std::string_view running, int fd);

// Downloads, verifies and installs the offer; answers the path of the new version's program at
// the same place in the folder as `settings.executable` (else its bin/quorella).
Expected<fs::path> download_and_install(const UpdaterSettings& settings, const Manifest& manifest,
                                        const DownloadEvents& events, const StepHook& hook = {},
                                        const std::atomic<bool>* cancel = nullptr);

// The text for a copy the system's package manager owns.
std::string package_manager_text(std::string_view version);

}  // namespace quorella::updater
