#include "shell/updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/updater/semver.hpp"

namespace quorella::updater {
namespace {

std::string not_newer_text() {
  return "La actualización no es más nueva que la versión instalada; no se instalará.";
}

// A file on the install folder's file system that disappears with the descriptor.
Expected<int> temporary_file(const fs::path& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (dir / ".quorella-download-XXXXXX").string();
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS)
      return refuse(UpdateCode::not_writable, "No tienes permiso para escribir en la carpeta donde está instalado Quorella (" +
                                                  dir.string() + ").");
    return refuse(UpdateCode::io, std::string("No pudimos preparar la descarga: ") + std::strerror(e));
  }
  unlink(pattern.c_str());
  return fd;
}

struct Fd {
  int fd;
  ~Fd() { close(fd); }
};

}  // namespace

std::string package_manager_text(std::string_view version) {
  return "Hay una versión nueva de Quorella (" + std::string(version) +
         "). Llegará con las actualizaciones del gestor de paquetes del sistema.";
}

Expected<std::optional<Offer>> check_for_update(const UpdaterSettings& settings) {
  // A build without a key could verify nothing: it offers nothing.
  if (settings.public_key.empty()) return std::optional<Offer>();
  auto text = fetch_manifest(settings.endpoint);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Offer>();
  auto manifest = parse_manifest(**text);
  if (!manifest) return std::unexpected(manifest.error());
  if (!is_newer(manifest->version, settings.running_version)) return std::optional<Offer>();
  return std::optional<Offer>(Offer{std::move(*manifest), locate_installation(settings.executable, settings.package_query).kind});
}

Expected<void> verify_package(const Manifest& manifest, const PublicKey& key, std::string_view running, int fd) {
  if (!is_newer(manifest.version, running)) return refuse(UpdateCode::not_newer, not_newer_text());
  auto sig = parse_signature(manifest.signature);
  if (!sig) return std::unexpected(sig.error());
  if (auto ok = verify_file(key, *sig, fd); !ok) return ok;
  const auto version = comment_field(sig->trusted_comment, "version");
  const auto file = comment_field(sig->trusted_comment, "file");
  if (!version || *version != manifest.version || !file || *file != url_file_name(manifest.url))
    return refuse(UpdateCode::comment_mismatch,
                  "La firma de la actualización no corresponde a la versión anunciada; no se instalará.");
  return {};
}

Expected<fs::path> download_and_install(const UpdaterSettings& settings, const Manifest& manifest,
                                        const DownloadEvents& events, const StepHook& hook,
                                        const std::atomic<bool>* cancel) {
  const auto where = locate_installation(settings.executable, settings.package_query);
  if (where.kind == InstallKind::package_manager)
    return refuse(UpdateCode::package_managed, package_manager_text(manifest.version));
  if (where.kind != InstallKind::self)
    return refuse(UpdateCode::not_installable,
                  "Esta copia de Quorella no se instaló con un paquete de Quorella, así que no puede actualizarse sola.");
  if (!is_newer(manifest.version, settings.running_version)) return refuse(UpdateCode::not_newer, not_newer_text());
  auto key = parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  // A malformed signature is refused before anything is downloaded.
  if (auto sig = parse_signature(manifest.signature); !sig) return std::unexpected(sig.error());

  auto fd = temporary_file(where.root.parent_path());
  if (!fd) return std::unexpected(fd.error());
  Fd file{*fd};
  if (auto got = download_to(manifest.url, file.fd, settings.max_package, events, cancel); !got)
    return std::unexpected(got.error());
  if (auto ok = verify_package(manifest, *key, settings.running_version, file.fd); !ok) return std::unexpected(ok.error());
  if (auto ok = install_package(file.fd, where.root, settings.limits, hook); !ok) return std::unexpected(ok.error());
  // The same program in the new version (the window program restarts as itself).
  std::error_code ec;
  const fs::path relative = fs::weakly_canonical(settings.executable, ec).lexically_relative(where.root);
  if (!ec && !relative.empty() && fs::is_regular_file(where.root / relative, ec)) return where.root / relative;
  return where.root / kProgramPath;
}

}  // namespace quorella::updater
