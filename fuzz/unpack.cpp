// The updater's unpack and swap on any bytes taken for a package (tar, gzip-compressed or not),
// into an install folder two levels down a sandbox. Whatever the package holds, nothing is
// written outside the install folder and the kept previous version; a refused package leaves the
// install folder as it was and nothing beside it, and is refused for what it holds (a damaged or
// an unsafe archive: the sandbox is writable and roomy, so a file system failure is never the
// reason); an installed one holds the program, no set-id bits, no hard links and no link that
// points out of the folder.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/updater/install.hpp"

namespace fs = std::filesystem;
using namespace quorella::updater;

namespace {

fs::path make_sandbox() {
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "quorella-fuzz-unpack-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  static fs::path made;
  made = fs::canonical(pattern);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(made, ignored);
  });
  return made;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The install folder as it is before each input: the old version's program alone.
void reset(const fs::path& sandbox, const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sandbox)) fs::remove_all(entry.path(), ec);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin/quorella") << "old";
  chmod((root / "bin/quorella").c_str(), 0755);
}

bool under(const fs::path& rel, const fs::path& folder) {
  auto r = rel.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++r) {
    if (r == rel.end() || *r != *f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path sandbox = make_sandbox();
  static const fs::path root = sandbox / "a/b/app";
  const fs::path app = "a/b/app", previous = "a/b/.app.previous";
  reset(sandbox, root);

  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))) std::abort();
  const auto result = install_package(fd, root, InstallLimits{1u << 20, 1000});
  close(fd);

  if (!result && result.error().text.empty()) std::abort();
  if (!result && result.error().code != UpdateCode::bad_archive && result.error().code != UpdateCode::unsafe_archive) {
    std::fprintf(stderr, "refused as %s: %s\n", std::string(to_string(result.error().code)).c_str(), result.error().text.c_str());
    std::abort();
  }
  for (auto it = fs::recursive_directory_iterator(sandbox); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(sandbox);
    if (rel == "a" || rel == "a/b") continue;
    if (!result) {
      // Refused: the old version untouched, nothing else.
      if (rel != app && rel != app / "bin" && rel != app / "bin/quorella") std::abort();
      continue;
    }
    if (!under(rel, app) && !under(rel, previous)) std::abort();
    if (!under(rel, app)) continue;
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0 || (st.st_mode & 07000) != 0) std::abort();
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) std::abort();
    if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(it->path());
      const fs::path resolved = (rel.parent_path() / target).lexically_normal();
      if (target.is_absolute() || !under(resolved, app)) std::abort();
    }
  }
  if (!result && read_all(root / "bin/quorella") != "old") std::abort();
  if (result) {
    struct stat st {};
    if (lstat((root / "bin/quorella").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) std::abort();
    if (read_all(sandbox / previous / "bin/quorella") != "old") std::abort();
  }
  return 0;
}
