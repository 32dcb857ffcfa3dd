#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/updater/install.hpp"
#include "shell/updates.hpp"

namespace quorella::shell {
namespace {

namespace fs = std::filesystem;

struct NoEvents : EventSink {
  void emit(std::string_view, std::string) override {}
};

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// At start the service removes the previous version an install kept. Only a program in a marked
// install folder has one; anywhere else the package query (a few hundred ms of processor while
// the window starts) must not run.
TEST(UpdateStart, AsksThePackageQueryOnlyInAnInstallFolder) {
  std::string tmpl = (fs::temp_directory_path() / "quorella-update-start-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir(tmpl);
  const fs::path asked = dir / "asked";
  write_file(dir / "dpkg-query", "#!/bin/sh\necho \"$3\" >> \"" + asked.string() + "\"\nexit 1\n", fs::perms::owner_all);

  struct Case {
    const char* name;
    bool marked;
  };
  for (const Case c : {Case{"build-tree", false}, Case{"own-install", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(asked);
    const fs::path root = dir / c.name;
    write_file(root / "bin/quorella", "#!/bin/sh\n", fs::perms::owner_all);
    if (c.marked) write_file(root / ".quorella-install", "quorella\n");
    fs::create_directories(updater::previous_path(root) / "bin");
    updater::UpdaterSettings settings;
    settings.executable = root / "bin/quorella";
    settings.package_query = dir / "dpkg-query";
    NoEvents events;
    { UpdateService service(events, settings); }  // waits for its start check
    EXPECT_EQ(fs::exists(asked), c.marked);
    EXPECT_EQ(fs::exists(updater::previous_path(root)), !c.marked);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorella::shell
