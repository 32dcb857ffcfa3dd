// The update manifest on any text, then the package check the manifest leads to: the update key
// verifies the signature it carries over the signed package, and the signature's trusted comment
// must name the manifest's version and file. A manifest is answered a package or a refusal with
// its code; what it accepts is well formed; and the signed package is only ever taken under the
// version and file name its signature was made for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/semver.hpp"
#include "shell/updater/updater.hpp"
#include "update_key.hpp"

using namespace quorella::updater;

namespace {

bool file_name_ok(const std::string& name) {
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

int package_fd() {
  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0 || write(fd, fuzz_update::kPackage.data(), fuzz_update::kPackage.size()) !=
                    static_cast<ssize_t>(fuzz_update::kPackage.size()))
    std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const PublicKey key = *parse_public_key(fuzz_update::kPublicKeyFile);
  static const int package = package_fd();

  if (!file_name_ok(url_file_name(text))) std::abort();

  auto m = parse_manifest(text, {"linux-x86_64-tar", "linux-x86_64"});
  if (!m) {
    const auto code = m.error().code;
    if ((code != UpdateCode::bad_manifest && code != UpdateCode::no_package) || m.error().text.empty()) std::abort();
    return 0;
  }
  const auto name = url_file_name(m->url);
  if (!parse_semver(m->version) || name.empty() || !file_name_ok(name) || m->signature.empty() ||
      !(m->url.starts_with("https://") || m->url.starts_with("http://")))
    std::abort();

  auto ok = verify_package(*m, key, "0.1.0", package);
  if (ok) {
    if (m->version != fuzz_update::kPackageVersion || name != fuzz_update::kPackageName) std::abort();
  } else {
    switch (ok.error().code) {
      case UpdateCode::not_newer:
      case UpdateCode::bad_signature:
      case UpdateCode::key_mismatch:
      case UpdateCode::comment_mismatch:
      case UpdateCode::too_large: break;
      default: std::abort();
    }
  }
  return 0;
}
