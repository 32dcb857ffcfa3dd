// The data directory: made private, marked as quorella-local's own, never taken over or emptied
// when it is somebody else's folder; and everything the server writes in it readable by its
// user only, whatever the umask.
#include <sys/stat.h>

#include <fstream>

#include "api/jobs.hpp"
#include "cli.hpp"
#include "core/db.hpp"
#include "road_fixture.hpp"
#include "storage/data_dir.hpp"

namespace road {
namespace {

namespace ql = quorella_local;

// lstat does not follow a symbolic link, so a link reports its own mode. The mask keeps the
// sticky, setuid and setgid bits beside the permissions, which lets 01777 be compared whole. For a
// missing path the zeroed struct yields 0, which equals none of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The pointers are taken only after the program name is inserted, because the insert may move the
// strings. args is the function's own copy, so writing through argv cannot touch the caller's
// values.
int cli(std::vector<std::string> args) {
  args.insert(args.begin(), "quorella-local");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ql::run_cli(static_cast<int>(argv.size()), argv.data());
}

// Makes missing parents, so writing into a data folder also creates that folder. The temporary
// stream closes at the end of its statement, so the text is complete when the function returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Runs with a permissive umask, as many desktops have, and restores the caller's.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(DataDir, OnlyFoldersItMadeOrWasGivenEmptyAreUsed) {
  TempDir t;
  // Under 022 a plainly created directory gets 0755 and a file 0644, so finding 0700 and 0600
  // below shows that the server sets the modes itself.
  Umask loose(022);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    int create_exit;    // `user create`
    unsigned dir_mode;  // the folder's mode afterwards
    bool marked;
  };
  const Case cases[] = {
      {"new folder (and parents)", [](const fs::path&) {}, 0, 0700, true},
      {"empty shared folder", [](const fs::path& d) { fs::create_directories(d); ::chmod(d.c_str(), 01777); }, 0, 01777, true},
      {"folder with other things", [](const fs::path& d) {
         write(d / "notas.txt", "mías");
         // reset deletes a folder called objects from a real data directory, so this file would be
         // lost if reset went by names alone.
         write(d / "objects" / "foto.jpg", "mía");
         ::chmod(d.c_str(), 0755);
       }, 1, 0755, false},
      {"a file, not a folder", [](const fs::path& d) { write(d, "soy un archivo"); ::chmod(d.c_str(), 0644); }, 1, 0644, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path d = t.path / std::to_string(++i) / "sub" / "data";
    c.setup(d);
    // directory_iterator throws on a missing path or a plain file, hence 0 for those. The folder
    // with other things counts 2: notas.txt and objects.
    const auto before = fs::exists(d) && fs::is_directory(d) ? std::distance(fs::directory_iterator(d), {}) : 0;
    EXPECT_EQ(cli({"user", "create", "--data-dir", d.string(), "ana@example.test", "--password", "secret123"}), c.create_exit)
        << c.name;
    EXPECT_EQ(mode_of(d), c.dir_mode) << c.name;
    EXPECT_EQ(fs::exists(d / ql::kDataDirMarker), c.marked) << c.name;
    // Of the two refused cases only the folder gets here; the plain file has no entries to
    // compare.
    if (c.create_exit != 0 && fs::is_directory(d)) {
      // Refused: nothing was written, and reset refuses it too.
      EXPECT_EQ(std::distance(fs::directory_iterator(d), {}), before) << c.name;
      // --yes is given so that the 1 comes from refusing the folder; leaving it out ends with 2
      // instead.
      EXPECT_EQ(cli({"reset", "--data-dir", d.string(), "--yes"}), 1) << c.name;
      EXPECT_EQ(std::distance(fs::directory_iterator(d), {}), before) << c.name;
      EXPECT_TRUE(fs::exists(d / "objects" / "foto.jpg")) << c.name;
    }
    if (c.marked) {
      EXPECT_EQ(mode_of(d / ql::kDatabaseFile), 0600u) << c.name;
    }
  }
}

TEST(DataDir, AnEarlierBuildsFolderIsAdoptedAndTightened) {
  TempDir t;
  Umask loose(022);
  const fs::path d = t.path / "data";
  fs::create_directories(d / "objects" / "audio-uploads" / "audio-temp");
  ql::Db::open((d / ql::kDatabaseFile).string());
  write(d / "objects" / "audio-uploads" / "audio-temp" / "a.mp3", "audio");
  write(d / "outbox" / "1-mail.json", "{}");
  // Confirms the loose starting point; without it the 0600 expected below could hold without any
  // tightening.
  ASSERT_EQ(mode_of(d / "objects" / "audio-uploads" / "audio-temp" / "a.mp3"), 0644u);
  // The folder has a database but no marker. It is marked and tightened even though the command
  // itself then fails.
  EXPECT_EQ(cli({"plan", "set", "--data-dir", d.string(), "nadie@example.test", "pro"}), 1);  // no such account
  EXPECT_TRUE(fs::exists(d / ql::kDataDirMarker));
  EXPECT_EQ(mode_of(d / "objects" / "audio-uploads" / "audio-temp" / "a.mp3"), 0600u);
  EXPECT_EQ(mode_of(d / "objects" / "audio-uploads"), 0700u);
  EXPECT_EQ(mode_of(d / "outbox" / "1-mail.json"), 0600u);
  EXPECT_EQ(mode_of(d / ql::kDatabaseFile), 0600u);
}

TEST(DataDir, ResetRemovesOnlyWhatTheServerMakes) {
  TempDir t;
  const fs::path d = t.path / "data";
  ASSERT_EQ(cli({"user", "create", "--data-dir", d.string(), "ana@example.test", "--password", "secret123"}), 0);
  write(d / "objects" / "audio-uploads" / "a.mp3", "audio");
  write(d / "work" / "job.wav", "wav");
  write(d / "outbox" / "1-mail.json", "{}");
  write(d / "releases" / "desktop" / "latest.json", "{}");
  write(d / "notas.txt", "mías");
  // Exit code 2 means the confirmation is missing, as opposed to 1 for a refused folder, and the
  // database must survive it.
  EXPECT_EQ(cli({"reset", "--data-dir", d.string()}), 2);  // asks for --yes
  EXPECT_TRUE(fs::exists(d / ql::kDatabaseFile));
  EXPECT_EQ(cli({"reset", "--data-dir", d.string(), "--yes"}), 0);
  for (const char* gone : {ql::kDatabaseFile, "objects", "work", "outbox"}) EXPECT_FALSE(fs::exists(d / gone)) << gone;
  for (const char* kept : {"notas.txt", "releases/desktop/latest.json", ql::kDataDirMarker})
    EXPECT_TRUE(fs::exists(d / kept)) << kept;
  // Nothing there: nothing to do.
  EXPECT_EQ(cli({"reset", "--data-dir", (t.path / "nada").string(), "--yes"}), 0);
  EXPECT_FALSE(fs::exists(t.path / "nada"));
}

TEST_F(Road, EverythingTheServerWritesInItsDataDirIsPrivate) {
  Umask loose(022);
  // The script lives outside the data directory: it has to be executable, so the walk below would
  // reject its mode.
  TempDir tools;
  start([&](ql::Config& cfg) {
    cfg.transcribe_cmd = {write_script(tools.path, "t.sh", "cat \"$1\" > /dev/null; echo 'Hola. Acordamos algo.'").string(), "{wav}"};
  });
  const Account ana = account("ana");
  // A mail in the outbox, an object, a finished job (its working WAV comes and goes).
  auto signup = backend().Post("/auth/v1/signup", httplib::Headers{{"apikey", app_->ctx().cfg.anon_key}},
                               json{{"email", "beto@example.test"}, {"password", "secret123"}}.dump(), "application/json");
  ASSERT_EQ(signup->status, 200) << signup->body;
  const json job = start_job(ana);
  ASSERT_TRUE(app_->run_worker_once());
  EXPECT_EQ(get_job(ana, job["id"])["status"], "completed");
  // Stopped before the walk, so that no file appears or vanishes under the iterator.
  stop();
  const fs::path d = dir_.path / "data";
  EXPECT_EQ(mode_of(d), 0700u);
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it) {
    // The type is read without following links, matching mode_of, so a link to a directory counts
    // as a file and its own mode is checked.
    const auto type = it->symlink_status().type();
    if (type == fs::file_type::directory) {
      EXPECT_EQ(mode_of(it->path()), 0700u) << it->path();
    } else {
      EXPECT_EQ(mode_of(it->path()), 0600u) << it->path();
      ++files;
    }
  }
  // Guards against a walk that passes because it found next to nothing.
  EXPECT_GE(files, 4u);  // database, secret, marker, object, mail
}

}  // namespace
}  // namespace road
