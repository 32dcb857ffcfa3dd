// The command line as a user meets it: every call a real process over a store in a temporary
// data folder. Exit statuses by class of error, usage errors, export onto an existing file,
// discard of what is not there, odd files in the store under every path, and a recording in
// progress in another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/store/store.hpp"
#include "support/mp3.hpp"

extern char** environ;

namespace quorella {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exit statuses of the command line (README, "Command line").
constexpr int USAGE = 2, NOT_FOUND = 3, BUSY = 4;

constexpr const char* GONE = "Esa grabación ya no está en el equipo.";
constexpr const char* IN_PROGRESS = "Esa grabación está en curso. Detenla antes.";

struct Run {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};

// Runs `program args...` with XDG_DATA_HOME set, its output in files, and waits for it.
Run spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& data,
          const fs::path& scratch) {
  Run run;
  const auto out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_text = {"XDG_DATA_HOME=" + data.string(), "HOME=" + data.string(), "LC_ALL=C.UTF-8",
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = test::read_text(out);
  run.err = test::read_text(err);
  return run;
}

struct Cli {
  test::TempDir data, scratch;
  fs::path recordings() const { return data / "com.quorella.desktop" / "recordings"; }

  Run operator()(std::initializer_list<std::string> args) const {
    return spawn(QUORELLA_CLI, std::vector<std::string>(args), data.path(), scratch.path());
  }

  // A finished recording of `audio` bytes.
  void put(const std::string& id, const std::string& audio = "audio", std::uint64_t started = 0) const {
    fs::create_directories(recordings());
    ASSERT_TRUE(audio::store::save_meta(recordings(), audio::RecordingMeta{id, started ? started : audio::store::now_ms(),
                                                                     1.0, 0, true, false}));
    test::write_text(recordings() / (id + ".mp3"), audio);
  }

  std::vector<std::string> listed() const {
    const auto run = (*this)({"recordings", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> ids;
    for (const auto& r : json::parse(run.out, nullptr, false)) ids.push_back(r.value("id", ""));
    return ids;
  }
};

std::string text_of(const Run& run) { return run.err + run.out; }

TEST(CommandLine, UsageErrorsExitTwoWithoutTouchingAnything) {
  Cli cli;
  const std::vector<std::vector<std::string>> cases = {
      {"export", "a-1", ""},
      {"export", "a-1"},
      {"discard"},
      {"recordings", "--bogus"},
      {"record", "--seconds", "inf"},
      {"record", "--seconds", "nan"},
      {"record", "--seconds", "1e300"},
      {"record", "--seconds", "-5"},
      {"record", "--seconds", "0"},
      {"record", "--seconds", "86401"},
      {"record", "--seconds", "10x"},
      {"record", "--seconds"},
      {"record", "--loud"},
      {"export", "--force", "a-1", "/tmp/x.mp3", "extra"},
      {"apps", "--bogus"},
      {"record", "--app"},
      {"record", "--app", ""},
      {"record", "--app", "pid:1", "--no-system-audio"},
      {"apps-list"},
      {"grabar"},
  };
  for (const auto& args : cases) {
    const auto run = spawn(QUORELLA_CLI, args, cli.data.path(), cli.scratch.path());
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    EXPECT_EQ(run.status, USAGE) << shown << text_of(run);
    EXPECT_NE(run.err.find("Uso: quorella"), std::string::npos) << shown << text_of(run);
  }
  EXPECT_FALSE(fs::exists(cli.data / "com.quorella.desktop")) << "nothing was created";
}

TEST(CommandLine, ExportRefusesAnExistingFileUnlessForced) {
  Cli cli;
  cli.put("a-1", "new audio");
  const auto target = cli.scratch / "kept.mp3";
  test::write_text(target, "the user's own file");

  auto run = cli({"export", "a-1", target.string()});
  EXPECT_EQ(run.status, USAGE) << text_of(run);
  EXPECT_NE(run.err.find("Ya existe"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
  EXPECT_EQ(test::read_text(target), "the user's own file");

  // A link to a file counts as the file it names, a dangling one as something in the way.
  fs::create_symlink(target, cli.scratch / "link.mp3");
  fs::create_symlink(cli.scratch / "nowhere", cli.scratch / "dangling.mp3");
  for (const char* name : {"link.mp3", "dangling.mp3"}) {
    run = cli({"export", "a-1", (cli.scratch / name).string()});
    EXPECT_EQ(run.status, USAGE) << name << " " << text_of(run);
  }
  EXPECT_EQ(test::read_text(target), "the user's own file");

  for (const auto& args : {std::vector<std::string>{"export", "--force", "a-1", target.string()},
                           std::vector<std::string>{"export", "a-1", target.string(), "--force"}}) {
    test::write_text(target, "the user's own file");
    run = spawn(QUORELLA_CLI, args, cli.data.path(), cli.scratch.path());
    EXPECT_EQ(run.status, 0) << text_of(run);
    EXPECT_EQ(test::read_text(target), "new audio");
  }

  run = cli({"export", "a-1", (cli.scratch / "fresh.mp3").string()});
  EXPECT_EQ(run.status, 0) << text_of(run);
  EXPECT_EQ(test::read_text(cli.scratch / "fresh.mp3"), "new audio");
}

TEST(CommandLine, ExitStatusFollowsTheClassOfError) {
  Cli cli;
  cli.put("a-1");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // part of what is shown
  };
  const Case cases[] = {
      {{"discard", "ffff-9"}, NOT_FOUND, GONE},
      {{"export", "ffff-9", (cli.scratch / "x.mp3").string()}, NOT_FOUND, GONE},
      {{"discard", "../x"}, USAGE, "La grabación solicitada no es válida."},
      {{"export", "../x", (cli.scratch / "x.mp3").string()}, USAGE, "La grabación solicitada no es válida."},
      {{"export", "a-1", (cli.scratch / "no-such-folder" / "x.mp3").string()}, 6, "No pudimos guardar el audio: "},
      {{"discard", "a-1"}, 0, ""},
      {{"discard", "a-1"}, NOT_FOUND, GONE},
  };
  for (const auto& c : cases) {
    const auto run = spawn(QUORELLA_CLI, c.args, cli.data.path(), cli.scratch.path());
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[1] << ": " << text_of(run);
    EXPECT_NE(run.err.find(c.text), std::string::npos) << c.args[0] << " " << c.args[1] << ": " << run.err;
  }
  EXPECT_FALSE(fs::exists(cli.scratch / "x.mp3"));
}

TEST(CommandLine, ListsByFileNameAndSkipsSidecarsOfAnotherId) {
  Cli cli;
  cli.put("a-1");
  cli.put("b-2");
  // b-2's sidecar copied under other names: the copies name another recording, or none.
  const std::string b = test::read_text(cli.recordings() / "b-2.json");
  test::write_text(cli.recordings() / "c-3.json", b);
  test::write_text(cli.recordings() / "c-3.mp3", "audio");
  auto escaping = json::parse(b);
  escaping["id"] = "../../x";
  test::write_text(cli.recordings() / "d-4.json", escaping.dump());
  test::write_text(cli.recordings() / "d-4.mp3", "audio");
  auto ids = cli.listed();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a-1", "b-2"}));
}

// Things in the store that are no recording's regular files: a FIFO (opening it for reading
// would wait for a writer forever), links to files elsewhere, folders. No command waits on them,
// follows them or counts them as a recording; discard leaves what is not a regular file alone.
TEST(CommandLine, OddFilesInTheStoreAreNoRecordingsOnAnyPath) {
  Cli cli;
  cli.put("a-1");
  const auto dir = cli.recordings();
  const auto outside = cli.scratch / "outside.mp3";
  test::write_text(outside, "someone else's file");
  auto sidecar = [&](const std::string& id) {
    return json({{"id", id}, {"startedAtMs", audio::store::now_ms()}, {"seconds", 1.0}, {"finished", false},
                 {"systemAudio", false}})
        .dump();
  };
  // fifo-1: FIFO sidecar; fifo-2: FIFO audio; link-3 / link-4: sidecar / audio linked to files
  // elsewhere; dir-5: folders named like both files.
  ASSERT_EQ(::mkfifo((dir / "f1f0-1.json").c_str(), 0600), 0);
  test::write_text(dir / "f1f0-1.mp3", "audio");
  test::write_text(dir / "f1f0-2.json", sidecar("f1f0-2"));
  ASSERT_EQ(::mkfifo((dir / "f1f0-2.mp3").c_str(), 0600), 0);
  const std::string elsewhere = sidecar("11-3");
  test::write_text(cli.scratch / "elsewhere.json", elsewhere);
  fs::create_symlink(cli.scratch / "elsewhere.json", dir / "11-3.json");
  test::write_text(dir / "11-3.mp3", "audio");
  test::write_text(dir / "11-4.json", sidecar("11-4"));
  fs::create_symlink(outside, dir / "11-4.mp3");
  fs::create_directory(dir / "d1-5.json");
  fs::create_directory(dir / "d1-5.mp3");

  EXPECT_EQ(cli.listed(), std::vector<std::string>{"a-1"});
  for (const char* id : {"f1f0-2", "11-4", "d1-5"}) {  // their audio is no regular file
    const auto target = cli.scratch / (std::string(id) + "-copy.mp3");
    auto run = cli({"export", id, target.string()});
    EXPECT_EQ(run.status, NOT_FOUND) << id << " " << text_of(run);
    EXPECT_FALSE(fs::exists(target)) << id;
  }
  // Discard takes the regular files of a recording and the names themselves (never what a link
  // points to); a folder stays.
  for (const auto& [id, status] : {std::pair<const char*, int>{"f1f0-1", 0}, {"f1f0-2", 0}, {"11-3", 0}, {"11-4", 0},
                                   {"d1-5", NOT_FOUND}}) {
    auto run = cli({"discard", id});
    EXPECT_EQ(run.status, status) << id << " " << text_of(run);
  }
  EXPECT_EQ(test::read_text(outside), "someone else's file");
  EXPECT_EQ(test::read_text(cli.scratch / "elsewhere.json"), elsewhere);
  EXPECT_TRUE(fs::is_directory(dir / "d1-5.json"));
  EXPECT_TRUE(fs::is_directory(dir / "d1-5.mp3"));
  EXPECT_EQ(cli.listed(), std::vector<std::string>{"a-1"});
}

// A recording in progress in another process (the crash trials' recorder): listed by nobody,
// and neither exported nor discarded; once that process is gone, it is an interrupted recording
// like any other.
TEST(CommandLine, ARecordingInProgressInAnotherProcessIsLeftAlone) {
  Cli cli;
  cli.put("a-1");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = QUORELLA_CRASH_RECORDER, app = (cli.data / "com.quorella.desktop").string(), speed = "4";
  char* argv[] = {program.data(), app.data(), speed.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string id;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') id += c;
  ::close(out[0]);
  ASSERT_FALSE(id.empty());
  // Some audio in the file first, so that only the lock keeps it out of the list.
  const auto mp3 = cli.recordings() / (id + ".mp3");
  while (fs::file_size(mp3) == 0) ::usleep(20'000);

  EXPECT_EQ(cli.listed(), std::vector<std::string>{"a-1"});
  auto run = cli({"discard", id});
  EXPECT_EQ(run.status, BUSY) << text_of(run);
  EXPECT_NE(run.err.find(IN_PROGRESS), std::string::npos) << run.err;
  run = cli({"export", id, (cli.scratch / "x.mp3").string()});
  EXPECT_EQ(run.status, BUSY) << text_of(run);
  EXPECT_FALSE(fs::exists(cli.scratch / "x.mp3"));
  EXPECT_TRUE(fs::exists(mp3));
  EXPECT_TRUE(fs::exists(cli.recordings() / (id + ".json")));

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto ids = cli.listed();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "listed once its process is gone";
  run = cli({"discard", id});
  EXPECT_EQ(run.status, 0) << text_of(run);
  EXPECT_FALSE(fs::exists(mp3));
}

}  // namespace
}  // namespace quorella
