#include "audio/store/store.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "support/mp3.hpp"

namespace quorella::audio {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::uint64_t DAY = 86'400'000;
constexpr std::uint64_t NOW = 1'700'000'000'000;

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// A recording on disk: sidecar plus an MP3 file of `bytes` bytes (none when bytes < 0).
void make_recording(const fs::path& dir, const std::string& id, std::uint64_t started, long bytes = 100) {
  ASSERT_TRUE(store::save_meta(dir, RecordingMeta{id, started, 1.5, 0, true, false}));
  if (bytes >= 0) write_text(store::audio_path(dir, id), std::string(static_cast<std::size_t>(bytes), 'm'));
}

void set_modified(const fs::path& path, std::uint64_t ms) {
  const auto time = std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  fs::last_write_time(path, time);
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Store, DataDirectoryComesFromTheEnvironment) {
  {
    EnvVar xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(store::data_dir().value(), fs::path("/srv/data/com.quorella.desktop"));
  }
  {
    EnvVar xdg("XDG_DATA_HOME", "relative/ignored");
    EnvVar home("HOME", "/home/ana");
    EXPECT_EQ(store::data_dir().value(), fs::path("/home/ana/.local/share/com.quorella.desktop"));
  }
  {
    EnvVar xdg("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    auto dir = store::data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().code, ErrorCode::io);
    EXPECT_EQ(dir.error().text.rfind("No encontramos dónde guardar la grabación: ", 0), 0u) << dir.error();
  }
}

TEST(Store, DirCreatesTheFolderWithItsParents) {
  TempDir tmp;
  const fs::path app = tmp / "a" / "b" / "com.quorella.desktop";
  auto dir = store::dir(app);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, app / "recordings");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_TRUE(store::dir(app));  // again: already there
  EXPECT_TRUE(store::list(*dir).value().empty());

  write_text(tmp / "file", "x");
  auto blocked = store::dir(tmp / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), (Error{ErrorCode::io, "No pudimos crear la carpeta de grabaciones: " + os_error(ENOTDIR)}));
}

TEST(Store, IdentifiersAreHexTimeAndCounter) {
  const std::uint64_t before = store::COUNTER.load();
  const std::string id = store::new_id(1'700'000'000'000);
  std::ostringstream expected;
  expected << "18bcfe56800-" << std::hex << before;
  EXPECT_EQ(id, expected.str());
  EXPECT_EQ(store::new_id(0).substr(0, 2), "0-");
  EXPECT_GT(store::COUNTER.load(), before + 1);

  // Racing starts in the same millisecond still get different identifiers.
  std::vector<std::string> ids(8 * 500);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) ids[t * 500 + i] = store::new_id(42);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (char c : ids[0]) EXPECT_TRUE(std::isxdigit(c) || c == '-');
}

TEST(Store, SidecarTextIsExact) {
  TempDir tmp;
  ASSERT_TRUE(store::save_meta(tmp.path(), RecordingMeta{"18bcfe56800-0", 1'700'000'000'000, 0.0, 4242, false, true}));
  EXPECT_EQ(read_text(tmp / "18bcfe56800-0.json"),
            "{\n"
            "  \"id\": \"18bcfe56800-0\",\n"
            "  \"startedAtMs\": 1700000000000,\n"
            "  \"seconds\": 0.0,\n"
            "  \"finished\": false,\n"
            "  \"systemAudio\": true\n"
            "}");
  const std::pair<double, const char*> numbers[] = {{12.5, "12.5"},
                                                     {3.0, "3.0"},
                                                     {100000.0, "100000.0"},
                                                     {0.1 + 0.2, "0.30000000000000004"},
                                                     {3600.0 + 1.0 / 48000.0, "3600.000020833333"},
                                                     {1.0 / 48000.0, "0.000020833333333333333"},
                                                     {1e-7, "1e-07"},
                                                     {-0.0, "-0.0"}};
  for (const auto& [value, text] : numbers) {
    const std::string sidecar = store::meta_text(RecordingMeta{"x", 1, value, 0, true, false});
    EXPECT_NE(sidecar.find(std::string("\"seconds\": ") + text + ",\n"), std::string::npos) << sidecar;
    EXPECT_EQ(store::parse_meta(sidecar).value().seconds, value);
  }
}

TEST(Store, SaveMetaReportsItsFailure) {
  TempDir tmp;
  auto saved = store::save_meta(tmp / "missing", RecordingMeta{"a-0", 1, 0.0, 0, false, false});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (Error{ErrorCode::io, "No pudimos anotar la grabación: " + os_error(ENOENT)}));
}

TEST(Store, ReadMetaTakesBytesFromTheAudioFile) {
  TempDir tmp;
  write_text(tmp / "a-1.json",
             R"({"id":"a-1","startedAtMs":5,"seconds":2,"bytes":999,"finished":true,"systemAudio":false,"extra":[1]})");
  write_text(tmp / "a-1.mp3", std::string(384, 'm'));
  auto meta = store::read_meta(tmp.path(), "a-1");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta, (RecordingMeta{"a-1", 5, 2.0, 384, true, false}));

  fs::remove(tmp / "a-1.mp3");
  EXPECT_EQ(store::read_meta(tmp.path(), "a-1").value().bytes, 0u);

  // The identifier given names the files, whatever the sidecar says inside.
  write_text(tmp / "b-2.json", R"({"id":"other","startedAtMs":5,"seconds":0.5,"finished":false,"systemAudio":true})");
  write_text(tmp / "b-2.mp3", "mp3");
  EXPECT_EQ(store::read_meta(tmp.path(), "b-2").value().bytes, 3u);

  auto missing = store::read_meta(tmp.path(), "c-3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Error{ErrorCode::not_found, "Esa grabación ya no está en el equipo."}));
}

TEST(Store, BadSidecarsAreReportedAndSkipped) {
  TempDir tmp;
  const std::string good = R"({"id":"x","startedAtMs":5,"seconds":1.0,"finished":true,"systemAudio":false})";
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not json", "esto no es json"},
      {"array", "[1,2]"},
      {"trailing", good + "x"},
      {"duplicate", R"({"id":"x","id":"y","startedAtMs":5,"seconds":1.0,"finished":true,"systemAudio":false})"},
      {"missing", R"({"id":"x","startedAtMs":5,"finished":true,"systemAudio":false})"},
      {"negative", R"({"id":"x","startedAtMs":-5,"seconds":1.0,"finished":true,"systemAudio":false})"},
      {"fraction", R"({"id":"x","startedAtMs":5.5,"seconds":1.0,"finished":true,"systemAudio":false})"},
      {"string", R"({"id":"x","startedAtMs":5,"seconds":"1.0","finished":true,"systemAudio":false})"},
      {"null", R"({"id":null,"startedAtMs":5,"seconds":1.0,"finished":true,"systemAudio":false})"},
      {"number bool", R"({"id":"x","startedAtMs":5,"seconds":1.0,"finished":1,"systemAudio":false})"},
  };
  int n = 0;
  for (const auto& [name, text] : cases) {
    const std::string id = "bad" + std::to_string(n++);
    write_text(store::meta_path(tmp.path(), id), text);
    write_text(store::audio_path(tmp.path(), id), "mp3 data");
    auto meta = store::read_meta(tmp.path(), id);
    ASSERT_FALSE(meta) << name;
    EXPECT_EQ(meta.error().code, ErrorCode::io) << name;
    EXPECT_EQ(meta.error().text.rfind("La ficha de la grabación no se pudo leer: ", 0), 0u) << name << ": " << meta.error();
    EXPECT_GT(meta.error().text.size(), std::string("La ficha de la grabación no se pudo leer: ").size()) << name;
  }
  EXPECT_NE(store::read_meta(tmp.path(), "bad5").error().text.find("duplicate field `id`"), std::string::npos);
  EXPECT_NE(store::read_meta(tmp.path(), "bad6").error().text.find("missing field `seconds`"), std::string::npos);

  make_recording(tmp.path(), "good-1", 10);
  auto listed = store::list(tmp.path());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "good-1");
}

TEST(Store, ListsRecordingsWithAudioNewestFirst) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  make_recording(dir, "r1", 100);
  make_recording(dir, "r2", 300);
  make_recording(dir, "r3", 200);
  make_recording(dir, "same-a", 250);
  make_recording(dir, "same-b", 250);
  make_recording(dir, "same-c", 250);
  make_recording(dir, "empty", 400, 0);    // 0-byte audio
  make_recording(dir, "noaudio", 500, -1);  // no audio file
  write_text(dir / "orphan.mp3", "mp3 without sidecar");
  write_text(dir / "x.JSON", R"({"id":"x","startedAtMs":900,"seconds":1.0,"finished":true,"systemAudio":false})");
  write_text(dir / "x.mp3", "data");
  write_text(dir / "notes.txt", "hola");
  fs::create_directory(dir / "folder.json");

  auto listed = store::list(dir);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& meta : *listed) ids.push_back(meta.id);

  // Equal start times keep the directory's own order.
  std::vector<std::string> same;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() == ".json" && stem.rfind("same-", 0) == 0) same.push_back(stem);
  }
  ASSERT_EQ(same.size(), 3u);
  const std::vector<std::string> expected = {"r2", same[0], same[1], same[2], "r3", "r1"};
  EXPECT_EQ(ids, expected);
  EXPECT_EQ((*listed)[0].bytes, 100u);

  auto missing = store::list(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Error{ErrorCode::io, "No pudimos leer las grabaciones guardadas: " + os_error(ENOENT)}));
}

TEST(Store, RemoveDeletesBothFilesAndIgnoresMissingOnes) {
  TempDir tmp;
  const fs::path app = tmp / "app";
  const fs::path dir = store::dir(app).value();
  make_recording(dir, "r1", 100);
  make_recording(dir, "r2", 100);
  ASSERT_TRUE(store::remove(app, "r1"));
  EXPECT_FALSE(fs::exists(dir / "r1.mp3"));
  EXPECT_FALSE(fs::exists(dir / "r1.json"));
  EXPECT_TRUE(fs::exists(dir / "r2.mp3"));
  EXPECT_TRUE(store::remove(app, "r1"));  // nothing left: still fine

  write_text(tmp / "blocked", "x");
  auto blocked = store::remove(tmp / "blocked", "r2");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::io);
  EXPECT_EQ(blocked.error().text.rfind("No pudimos crear la carpeta de grabaciones: ", 0), 0u);
}

TEST(Store, PruneRemovesRecordingsOlderThanThirtyDays) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  make_recording(dir, "exactly-30", NOW - 30 * DAY);
  make_recording(dir, "older", NOW - 30 * DAY - 1);
  make_recording(dir, "future", NOW + 5 * DAY);
  make_recording(dir, "started-long-ago", NOW - 31 * DAY);
  // With a readable sidecar the later of its start and its files' last change decides: files
  // dated long ago leave the start to decide; files changed yesterday keep a recording started
  // long ago.
  for (const char* id : {"exactly-30", "older", "future"}) {
    set_modified(store::audio_path(dir, id), NOW - 40 * DAY);
    set_modified(store::meta_path(dir, id), NOW - 40 * DAY);
  }
  set_modified(store::audio_path(dir, "started-long-ago"), NOW - 40 * DAY);
  set_modified(store::meta_path(dir, "started-long-ago"), NOW - DAY);
  // Without a readable sidecar the file times decide.
  write_text(dir / "orphan-old.mp3", "x");
  set_modified(dir / "orphan-old.mp3", NOW - 31 * DAY);
  write_text(dir / "orphan-new.mp3", "x");
  set_modified(dir / "orphan-new.mp3", NOW - 29 * DAY);
  write_text(dir / "broken.json", "{");
  write_text(dir / "broken.mp3", "x");
  set_modified(dir / "broken.json", NOW - 40 * DAY);
  set_modified(dir / "broken.mp3", NOW - 1 * DAY);  // the latest of the two counts
  write_text(dir / "broken-old.json", "{");
  set_modified(dir / "broken-old.json", NOW - 40 * DAY);
  // Leftover temporary sidecars of a crashed save go by their own age.
  write_text(dir / "gone.json.tmp", "{");
  set_modified(dir / "gone.json.tmp", NOW - 31 * DAY);
  write_text(dir / "fresh.json.tmp", "{");
  set_modified(dir / "fresh.json.tmp", NOW - 1 * DAY);
  // Other names are never touched.
  write_text(dir / "x.JSON", "{}");
  set_modified(dir / "x.JSON", NOW - 100 * DAY);
  write_text(dir / "notes.txt", "hola");
  set_modified(dir / "notes.txt", NOW - 100 * DAY);

  store::prune(dir, NOW);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  const std::set<std::string> expected = {"exactly-30.json", "exactly-30.mp3", "future.json", "future.mp3",
                                          "orphan-new.mp3",  "broken.json",    "broken.mp3",  "x.JSON",
                                          "notes.txt",       "fresh.json.tmp", "started-long-ago.json",
                                          "started-long-ago.mp3"};
  EXPECT_EQ(left, expected);

  store::prune(dir / "missing", NOW);  // nothing to do, no failure
}


// ---------------------------------------------------------------------------------------------
// Permissions, ages, odd files, listing by file name, recovery, a failing directory read.

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Meeting audio is for its user only: the folder 0700, the sidecar and the audio file the store
// creates 0600, whatever the umask (the MP3 writer's own file: encoder_test).
TEST(Store, RecordingsAreForTheirUserOnlyWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0002, 0077, 0277}) {
    TempDir app;
    const mode_t previous = ::umask(mask);
    auto dir = store::dir(app.path());
    std::optional<Result<void>> saved;
    if (dir) saved = store::save_meta(*dir, RecordingMeta{"a-1", 1, 0.0, 0, false, false});
    Result<store::RecordingLock> lock = failure(ErrorCode::io, "no dir");
    if (dir) lock = store::lock_recording(*dir, "c-3");
    ::umask(previous);
    ASSERT_TRUE(dir) << dir.error().text;
    ASSERT_TRUE(saved && *saved) << mask;
    ASSERT_TRUE(lock) << lock.error().text;
    EXPECT_EQ(mode_of(*dir), 0700u) << std::oct << mask;
    for (const char* name : {"a-1.json", "c-3.mp3"}) EXPECT_EQ(mode_of(*dir / name), 0600u) << name << " " << std::oct << mask;
  }
}

TEST(Store, AnExistingFolderIsTightenedOnlyWhenItIsTheUsers) {
  TempDir app;
  fs::create_directories(app / "recordings");
  ::chmod((app / "recordings").c_str(), 0755);
  ASSERT_TRUE(store::dir(app.path()));
  EXPECT_EQ(mode_of(app / "recordings"), 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  TempDir other;
  fs::create_directories(other / "recordings");
  ::chmod((other / "recordings").c_str(), 0755);
  ASSERT_EQ(::chown((other / "recordings").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(store::dir(other.path()));
  EXPECT_EQ(mode_of(other / "recordings"), 0755u) << "not ours: left as it is";
}

// A recording's age runs from the later of its start and its files' last change: a start time
// taken from a clock not yet set (1970) does not make a fresh recording look old.
TEST(Store, AgeIsTheLaterOfTheStartAndTheLastChange) {
  struct Case {
    const char* id;
    std::uint64_t started;
    std::uint64_t modified;
    bool kept;
  };
  const Case cases[] = {
      {"a-1", DAY, NOW - 1000, true},                           // clock unset at the start, files fresh
      {"b-2", NOW - 31 * DAY, NOW - DAY, true},                 // started long ago, touched yesterday
      {"c-3", NOW - DAY, NOW - 40 * DAY, true},                 // started yesterday, files dated back
      {"d-4", NOW - 31 * DAY, NOW - 31 * DAY, false},           // both old
      {"e-5", DAY, NOW - ages::MAX_AGE_MS - 1, false},          // 1970 start and old files
      {"f-6", NOW - ages::MAX_AGE_MS, NOW - 40 * DAY, true},    // exactly 30 days: kept
  };
  TempDir dir;
  for (const auto& c : cases) {
    make_recording(dir.path(), c.id, c.started);
    set_modified(store::audio_path(dir.path(), c.id), c.modified);
    set_modified(store::meta_path(dir.path(), c.id), c.modified);
  }
  store::prune(dir.path(), NOW);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(store::meta_path(dir.path(), c.id)), c.kept) << c.id;
    EXPECT_EQ(fs::exists(store::audio_path(dir.path(), c.id)), c.kept) << c.id;
  }
}

// A sidecar counts under its own file name only: one whose `id` names another recording (a copy,
// "../../x") is skipped, so the list never shows an id that does not lead to these files.
TEST(Store, ListsByFileNameAndSkipsSidecarsOfAnotherId) {
  TempDir dir;
  make_recording(dir.path(), "a-1", NOW);
  for (const char* inner : {"a-1", "../../x", "b-2x", ""}) {
    test::write_text(dir / "b-2.json", R"({"id":")" + std::string(inner) +
                                           R"(","startedAtMs":1,"seconds":1.0,"finished":true,"systemAudio":false})");
    test::write_text(dir / "b-2.mp3", "audio");
    auto listed = store::list(dir.path());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u) << inner;
    EXPECT_EQ((*listed)[0].id, "a-1");
  }
}

// What is in the store but not a regular file is no recording on any path: nothing waits on a
// FIFO (opening one for reading blocks until a writer comes), follows a link or reads a folder.
TEST(Store, OddFilesAreNoRecordingsOnAnyPath) {
  TempDir app;
  const auto dir = *store::dir(app.path());
  TempDir elsewhere;
  test::write_text(elsewhere / "outside.mp3", "someone else's file");
  test::write_text(elsewhere / "outside.json", R"({"id":"c-3","startedAtMs":1,"seconds":1.0,"finished":false,"systemAudio":false})");
  auto sidecar = [&](const std::string& id) { make_recording(dir, id, NOW, -1); };
  ASSERT_EQ(::mkfifo((dir / "a-1.json").c_str(), 0600), 0);  // FIFO sidecar
  test::write_text(dir / "a-1.mp3", "audio");
  sidecar("b-2");
  ASSERT_EQ(::mkfifo((dir / "b-2.mp3").c_str(), 0600), 0);  // FIFO audio
  fs::create_symlink(elsewhere / "outside.json", dir / "c-3.json");  // linked sidecar
  test::write_text(dir / "c-3.mp3", "audio");
  sidecar("d-4");
  fs::create_symlink(elsewhere / "outside.mp3", dir / "d-4.mp3");  // linked audio
  fs::create_directory(dir / "e-5.json");  // folders
  fs::create_directory(dir / "e-5.mp3");

  EXPECT_TRUE(store::list(dir)->empty());
  for (const char* id : {"a-1", "b-2", "c-3", "d-4", "e-5"}) EXPECT_FALSE(store::in_progress(dir, id)) << id;
  for (const char* id : {"b-2", "d-4", "e-5"}) {  // the audio is not a regular file
    EXPECT_EQ(store::read_audio(dir, id).error().code, ErrorCode::not_found) << id;
    EXPECT_EQ(store::copy_audio(dir, id, elsewhere / "copy.mp3").error().code, ErrorCode::not_found) << id;
  }
  for (const char* id : {"a-1", "c-3", "e-5"}) EXPECT_FALSE(store::read_meta(dir, id)) << id;
  EXPECT_EQ(store::read_meta(dir, "d-4")->bytes, 0u) << "a link is no audio";
  store::prune(dir, NOW + 100 * DAY);
  EXPECT_TRUE(fs::is_directory(dir / "e-5.mp3"));
  for (const char* id : {"a-1", "b-2", "c-3", "d-4", "e-5"}) EXPECT_TRUE(store::remove(app.path(), id)) << id;
  EXPECT_EQ(test::read_text(elsewhere / "outside.mp3"), "someone else's file");
  EXPECT_TRUE(fs::exists(elsewhere / "outside.json"));
  EXPECT_FALSE(fs::exists(elsewhere / "copy.mp3"));
  EXPECT_TRUE(fs::is_directory(dir / "e-5.json")) << "folders are never removed";
}

// MPEG-1 Layer III, 64 kbit/s, 48 kHz, mono: the writer's frames, 192 bytes and 1152 samples each.
std::string frames(std::size_t count) {
  std::string frame(192, '\0');
  frame[0] = '\xFF';
  frame[1] = '\xFB';
  frame[2] = '\x54';
  frame[3] = '\xC0';
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += frame;
  return all;
}

// A recording cut off by a crash lists the audio its file holds (its complete frames), not the
// last checkpoint; its sidecar is corrected. Finished recordings and files that are no MP3 stream
// of ours keep what their sidecar says.
TEST(Store, ACutOffRecordingListsTheAudioItsFileHolds) {
  struct Case {
    const char* id;
    bool finished;
    std::string audio;
    double listed;
  };
  const Case cases[] = {
      {"a-1", false, frames(125), 3.0},                           // killed before its first checkpoint
      {"b-2", false, frames(250) + frames(1).substr(0, 100), 6.0},  // a frame cut off at the end
      {"c-3", false, frames(250), 6.0},                           // already right
      {"d-4", true, frames(250), 1.5},                            // finished: as it says
      {"e-5", false, "not an mp3", 1.5},                          // nothing countable: as it says
  };
  TempDir dir;
  for (const auto& c : cases) {
    ASSERT_TRUE(store::save_meta(dir.path(), RecordingMeta{c.id, NOW, c.id[0] == 'c' ? 6.0 : 1.5, 0, c.finished, true}));
    test::write_text(store::audio_path(dir.path(), c.id), c.audio);
  }
  auto listed = store::list(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), std::size(cases));
  for (const auto& c : cases) {
    const auto found = std::find_if(listed->begin(), listed->end(), [&](const RecordingMeta& m) { return m.id == c.id; });
    ASSERT_NE(found, listed->end()) << c.id;
    EXPECT_EQ(found->seconds, c.listed) << c.id;
    EXPECT_EQ(found->finished, c.finished) << c.id;
    EXPECT_EQ(store::read_meta(dir.path(), c.id)->seconds, c.listed) << c.id << ": the sidecar says so too";
  }
}

// The folder read failing once in the middle of a listing (an I/O error on one block of
// entries): the listing goes on past it instead of stopping there.
std::atomic<int> reads_before_failure{-1};  // -1: never fail

TEST(Store, ListingGoesOnPastAFailedReadOfTheFolder) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) make_recording(dir.path(), "a-" + std::to_string(i), NOW + i);
  for (const int at : {0, 2, 5, 13}) {
    reads_before_failure = at;
    auto listed = store::list(dir.path());
    reads_before_failure = -1;
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(listed->size(), 6u) << "read " << at << " failed";
  }
}

}  // namespace
}  // namespace quorella::audio

// The C library's readdir, failing once when a test asks for it (reads_before_failure).
extern "C" struct dirent* readdir(DIR* folder) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  using quorella::audio::reads_before_failure;
  if (int left = reads_before_failure.load(); left >= 0) {
    reads_before_failure = left - 1;
    if (left == 0) {
      errno = EIO;
      return nullptr;
    }
  }
  return real(folder);
}
