/*
 * Drives an update from the manifest to the installed program. check_for_update fetches and parses
 * the manifest and makes an offer only for a higher version. download_and_install repeats the
 * cheap checks, then fetches the package, verifies it and installs it, in that order and through
 * one open descriptor. The partial package and a ".json" record beside it are the state kept
 * between attempts, and that record decides whether a download may resume.
 */
#include "shell/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/updater/semver.hpp"

namespace quorella::updater {
namespace {

std::string not_newer_text() {
  return "La actualización no es más nueva que la versión instalada; no se instalará.";
}

std::string not_writable_text(const fs::path& dir) {
  return "No tienes permiso para escribir en la carpeta donde está instalado Quorella (" + dir.string() + ").";
}

// What a kept partial download came from ({"url", "validator", "total"}).
struct Origin {
  std::string url, validator;
  std::uint64_t total = 0;
};

// A missing, unreadable or malformed record gives none, which makes fetch_package start over
// instead of failing.
std::optional<Origin> read_origin(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  Origin o;
  auto url = doc.find("url"), validator = doc.find("validator"), total = doc.find("total");
  // Types are checked before the assignments below because nlohmann's conversions throw on a
  // mismatch.
  if (url == doc.end() || !url->is_string() || validator == doc.end() || !validator->is_string() || total == doc.end() ||
      !total->is_number_unsigned())
    return std::nullopt;
  o.url = *url, o.validator = *validator, o.total = *total;
  return o;
}

void write_origin(const fs::path& file, const Origin& o) {
  // Written under another name and then renamed, so an interruption while writing does not leave
  // half a record under the real name.
  const fs::path staged = file.string() + ".tmp";
  {
    std::ofstream out(staged, std::ios::trunc);
    out << nlohmann::json{{"url", o.url}, {"validator", o.validator}, {"total", o.total}}.dump();
    if (!out.flush()) return;
  }
  std::error_code ec;
  fs::rename(staged, file, ec);
}

// Removes the package together with its record, so that neither is left to describe the other.
// Errors are ignored, and a file that is already gone is not one.
void forget(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(file.string() + ".json", ec);
}

// Downloads the package into `file` (beside the install folder), resuming what an interrupted
// download of the same URL left there when the server can say it is the same file. A transfer
// that breaks off midway resumes at once, a few times; what is still missing after that stays
// for the next attempt. Answers the open file, complete (not yet verified).
Expected<int> fetch_package(const fs::path& file, const std::string& url, std::uint64_t limit, const DownloadEvents& events,
                            const std::atomic<bool>* cancel) {
  const fs::path origin_file = file.string() + ".json";
  // Without O_TRUNC, the bytes of an earlier attempt survive the opening. O_NOFOLLOW refuses a
  // symbolic link at this name, and read access is needed because verification and installation
  // use this same descriptor.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Saved at once, since building the message could change errno.
    const int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS) return refuse(UpdateCode::not_writable, not_writable_text(file.parent_path()));
    return refuse(UpdateCode::io, std::string("No pudimos preparar la descarga: ") + std::strerror(e));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refuse(UpdateCode::io, "No pudimos preparar la descarga: " + file.string() + " no es un archivo.");
  }
  Resume resume;
  // Resuming needs the same URL, a validator by which the server can recognize the file, and a
  // size still short of a total within the limit. With 300 bytes on disk and a recorded total of
  // 1000, the download continues at offset 300; with all 1000 there, it starts over.
  if (auto o = read_origin(origin_file); o && o->url == url && !o->validator.empty() &&
                                         static_cast<std::uint64_t>(st.st_size) < o->total && o->total <= limit) {
    resume.offset = static_cast<std::uint64_t>(st.st_size);
    resume.validator = o->validator;
    resume.total = o->total;
  } else {
    resume.offset = static_cast<std::uint64_t>(st.st_size);  // emptied before the download
  }
  // Keeps the record in step with the server's answer. Without both a validator and a total the
  // bytes could not be resumed later, so an older record is removed rather than left describing
  // other content.
  resume.answered = [&](const Resume& r) {
    std::error_code ec;
    if (r.remote_validator.empty() || !r.remote_total) fs::remove(origin_file, ec);
    else write_origin(origin_file, {url, r.remote_validator, *r.remote_total});
  };
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto got = download_to(url, fd, limit, events, cancel, &resume);
    // Complete: the record has no more use, and the open descriptor passes to the caller, who must
    // close it.
    if (got) {
      std::error_code ec;
      fs::remove(origin_file, ec);
      return fd;
    }
    const bool resumable = !resume.remote_validator.empty() && resume.remote_total;
    // Up to five attempts in all, and none after a cancel. A stale partial file is fetched again
    // from the start; a broken transfer continues only if the server gave what a resume needs.
    if (attempt < kAttempts && !(cancel && cancel->load()) && (resume.stale || (resume.interrupted && resumable))) {
      struct stat now {};
      // The failed attempt may have added bytes, so the offset is taken from the file: a start at
      // 300 that broke off at 700 goes on from 700.
      fstat(fd, &now);
      resume.offset = static_cast<std::uint64_t>(now.st_size);
      if (resume.stale) {
        resume.validator.clear();  // from the start, without a range
      } else {
        // The next range request must refer to the file the server has just described, not to the
        // one in the old record.
        resume.validator = resume.remote_validator;
        resume.total = *resume.remote_total;
      }
      continue;
    }
    close(fd);
    // Kept for the next attempt only while what it came from is known.
    std::error_code ec;
    // The partial file stays only after a plain download failure with its record in place. Any
    // other error code, or a stale file, removes both, and the next call begins anew.
    if (resume.stale || got.error().code != UpdateCode::download_failed || !fs::exists(origin_file, ec)) forget(file);
    return std::unexpected(got.error());
  }
}

struct Fd {
  int fd;
  // Sole owner of the descriptor: a copy would close it a second time.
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
  // Success without text means the server has no manifest, which is no offer rather than an error.
  if (!*text) return std::optional<Offer>();
  auto manifest = parse_manifest(**text);
  if (!manifest) return std::unexpected(manifest.error());
  // Also ends here when the running version does not parse, as is_newer is false then.
  if (!is_newer(manifest->version, settings.running_version)) return std::optional<Offer>();
  // The installation is looked up only once there is something to offer; its kind tells the shell
  // how this copy can receive it.
  return std::optional<Offer>(Offer{std::move(*manifest), locate_installation(settings.executable, settings.package_query).kind});
}

// The manifest itself is not signed, so its version and URL count only once the signed comment
// repeats them. The comment is therefore read after verify_file has succeeded, not before.
Expected<void> verify_package(const Manifest& manifest, const PublicKey& key, std::string_view running, int fd) {
  if (!is_newer(manifest.version, running)) return refuse(UpdateCode::not_newer, not_newer_text());
  auto sig = parse_signature(manifest.signature);
  if (!sig) return std::unexpected(sig.error());
  if (auto ok = verify_file(key, *sig, fd); !ok) return ok;
  const auto version = comment_field(sig->trusted_comment, "version");
  const auto file = comment_field(sig->trusted_comment, "file");
  // Compared as exact text, not by precedence. A manifest announcing 1.3.0 with the genuine
  // signature of the 1.2.0 package passes verify_file but is refused here, because the comment
  // says "version:1.2.0".
  if (!version || *version != manifest.version || !file || *file != url_file_name(manifest.url))
    return refuse(UpdateCode::comment_mismatch,
                  "La firma de la actualización no corresponde a la versión anunciada; no se instalará.");
  return {};
}

Expected<fs::path> download_and_install(const UpdaterSettings& settings, const Manifest& manifest,
                                        const DownloadEvents& events, const StepHook& hook,
                                        const std::atomic<bool>* cancel) {
  // Looked up anew, since only the manifest is passed in and not the offer's kind. The root found
  // here is used for the download, the install and the returned path.
  const auto where = locate_installation(settings.executable, settings.package_query);
  if (where.kind == InstallKind::package_manager)
    return refuse(UpdateCode::package_managed, package_manager_text(manifest.version));
  if (where.kind != InstallKind::self)
    return refuse(UpdateCode::not_installable,
                  "Esta copia de Quorella no se instaló con un paquete de Quorella, así que no puede actualizarse sola.");
  // verify_package tests this again; doing it here spares the download.
  if (!is_newer(manifest.version, settings.running_version)) return refuse(UpdateCode::not_newer, not_newer_text());
  auto key = parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  // A malformed signature is refused before anything is downloaded.
  if (auto sig = parse_signature(manifest.signature); !sig) return std::unexpected(sig.error());

  const fs::path package = download_path(where.root);
  auto fd = fetch_package(package, manifest.url, settings.max_package, events, cancel);
  if (!fd) return std::unexpected(fd.error());
  // Verified or not, the package is not kept once it is whole.
  Fd file{*fd};
  // Declared after `file`, so it runs first: the name is removed while the descriptor is still
  // open, which Linux allows, and then the descriptor closes. It refers to `package`, which is
  // declared earlier and outlives it.
  struct Forget {
    const fs::path& p;
    ~Forget() { forget(p); }
  } forget_package{package};
  if (auto ok = verify_package(manifest, *key, settings.running_version, file.fd); !ok) return std::unexpected(ok.error());
  // Reads from the descriptor that was just verified, not by path, so replacing the file's name in
  // between does not change what is unpacked. It must stay after verify_package.
  if (auto ok = install_package(file.fd, where.root, settings.limits, hook); !ok) return std::unexpected(ok.error());
  // The same program in the new version (the window program restarts as itself).
  std::error_code ec;
  // With the root /opt/q and the executable /opt/q/bin/w this gives bin/w, looked for again under
  // the root now that the new version is in place. If the new version has no such file, the
  // default program path is returned.
  const fs::path relative = fs::weakly_canonical(settings.executable, ec).lexically_relative(where.root);
  if (!ec && !relative.empty() && fs::is_regular_file(where.root / relative, ec)) return where.root / relative;
  return where.root / kProgramPath;
}

}  // namespace quorella::updater
