#include "audio/store/store.hpp"

#include <gtest/gtest.h>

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
  make_recording(dir, "started-long-ago", NOW - 31 * DAY);  // files touched just now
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
                                          "notes.txt",       "fresh.json.tmp"};
  EXPECT_EQ(left, expected);

  store::prune(dir / "missing", NOW);  // nothing to do, no failure
}

}  // namespace
}  // namespace quorella::audio
