// The command router and the store commands: dispatch by name, argument checks before anything
// runs, answers as compact JSON / raw bytes / Spanish texts, identifiers checked before any file
// is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/commands/arguments.hpp"
#include "audio/commands/commands.hpp"
#include "audio/commands/engine_router.hpp"
#include "audio/commands/handlers.hpp"
#include "audio/store/store.hpp"
#include "support/engine_fakes.hpp"
#include "support/fake_clock.hpp"
#include "support/mp3.hpp"
#include "support/scripted_sources.hpp"

namespace quorella::audio {
namespace {

using namespace std::chrono_literals;
using Kind = CommandAnswer::Kind;

// Wires a router to a temporary folder and to fakes that the test shares with it, so a test can
// script answers and inspect calls while the router uses the same objects. The router is declared
// last and is therefore destroyed first, while the folder still exists.
struct Engine {
  test::TempDir dir;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<test::EventLog> events = std::make_shared<test::EventLog>();
  std::shared_ptr<test::ScriptedSaveDialog> dialog = std::make_shared<test::ScriptedSaveDialog>();
  std::shared_ptr<test::ScriptedSources> sources = std::make_shared<test::ScriptedSources>();
  std::shared_ptr<test::FakeDeviceLister> devices = std::make_shared<test::FakeDeviceLister>();
  std::unique_ptr<EngineRouter> router;

  Engine() { router = std::make_unique<EngineRouter>(dir.path(), events, dialog, sources, devices, clock); }

  // Turns the callback of dispatch into a plain return value by waiting on a future, whichever
  // thread answers. The promise is shared with the callback, so an answer that arrives after the
  // 30 s limit still finds a live promise instead of a dead stack frame.
  CommandAnswer call(std::string_view command, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    router->dispatch(command, args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    if (answer.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no answer");
    return answer.get();
  }

  std::filesystem::path recordings() const { return dir / "recordings"; }

  // A recording in the store, as the controller leaves it.
  void put(const std::string& id, std::uint64_t started_ms, double seconds, bool finished, std::string audio = "mp3!") {
    std::filesystem::create_directories(recordings());
    // The zero is a field that the listing JSON does not show, so it need not match the size of
    // the audio written below. A failed ASSERT here leaves put only; the calling test carries on.
    ASSERT_TRUE(store::save_meta(recordings(), RecordingMeta{id, started_ms, seconds, 0, finished, false}));
    test::write_text(recordings() / (id + ".mp3"), audio);
  }
};

// Uses dispatch directly because Engine::call waits on a future and would hide an answer that came
// late or from another thread. The callback captures locals by reference, which works only because
// the answer comes before dispatch returns.
TEST(CommandRouter, SystemAudioBackendIsAnsweredAtOnceOnTheCallersThread) {
  Engine e;
  std::optional<CommandAnswer> answer;
  std::thread::id answered_on;
  e.router->dispatch("system_audio_backend", "{}", [&](CommandAnswer a) {
    answer = std::move(a);
    answered_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(answer.has_value()) << "answered before dispatch returned";
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  EXPECT_EQ(answer->kind, Kind::Json);
  EXPECT_EQ(answer->text, R"("pulse")");
}

TEST(CommandRouter, RefusesUnknownCommandsAndBadArgumentsBeforeRunningAnything) {
  Engine e;
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  // The cases cover an unknown name, a name that differs only in case, a missing member, a wrong
  // type and a body that is no JSON object. An id of null counts as present with the wrong type,
  // not as missing, so its text differs from that of an empty object.
  const Case cases[] = {
      {"format_disk", "{}", "No existe el comando «format_disk»."},
      {"Stop_Recording", "{}", "No existe el comando «Stop_Recording»."},
      {"read_recording", "{}", "Falta el argumento «id» de read_recording."},
      {"save_recording", R"({"id":7})", "El argumento «id» de save_recording debe ser un texto."},
      {"discard_recording", R"({"id":null})", "El argumento «id» de discard_recording debe ser un texto."},
      {"read_recording", "[\"x\"]", "Los argumentos de read_recording no son un objeto JSON."},
      {"read_recording", "{id:", "Los argumentos de read_recording no son un objeto JSON."},
      {"start_recording", R"({"microphone":null,"applicationWindow":null,"trimSilence":true})",
       "Falta el argumento «includeSystemAudio» de start_recording."},
      {"start_recording", R"({"includeSystemAudio":"yes","trimSilence":true})",
       "El argumento «includeSystemAudio» de start_recording debe ser verdadero o falso."},
      {"start_recording", R"({"includeSystemAudio":false,"microphone":3,"applicationWindow":null,"trimSilence":true})",
       "El argumento «microphone» de start_recording debe ser un texto o null."},
      {"start_recording", R"({"includeSystemAudio":false,"microphone":null,"applicationWindow":null})",
       "Falta el argumento «trimSilence» de start_recording."},
  };
  for (const auto& c : cases) {
    const auto answer = e.call(c.command, c.args);
    EXPECT_EQ(answer.kind, Kind::Refused) << c.command << " " << c.args;
    EXPECT_EQ(answer.text, c.text) << c.command << " " << c.args;
    // The expected code follows from the expected text: texts that begin with "No existe" go with
    // unknown_command, and the rest with invalid_argument.
    const bool unknown = std::string_view(c.text).starts_with("No existe");
    EXPECT_EQ(answer.code, unknown ? ErrorCode::unknown_command : ErrorCode::invalid_argument) << c.command;
  }
  // The scripted sources record the microphone choice of each start, so an empty list shows that
  // no refused start_recording got as far as opening a source.
  EXPECT_TRUE(e.sources->choices().empty()) << "no start ran";
  EXPECT_EQ(e.call("is_recording").text, "false");
}

// Walks the command table itself, so a new command with a required argument is covered without a
// new case; only the count of 12 has to be updated.
TEST(CommandTable, EveryCommandIsDispatchedAndItsRequiredArgumentsAreCheckedFromTheTable) {
  Engine e;
  EXPECT_EQ(commands().size(), 12u);
  for (const auto& command : commands()) {
    // Compares addresses: the lookup must return the entry in the table, not an equal copy.
    EXPECT_EQ(find_command(command.name), &command);
    for (const auto& arg : command.args) {  // the first required argument is named by the refusal
      // StringOrNull arguments may be left out, so an empty object is not refused on their
      // account. The first argument of another type is the one the refusal must name, hence the
      // break after one check. A command with no such argument is not called here.
      if (arg.type == ArgType::StringOrNull) continue;
      const auto answer = e.call(command.name, "{}");
      EXPECT_EQ(answer.kind, Kind::Refused) << command.name;
      EXPECT_EQ(answer.text, "Falta el argumento «" + std::string(arg.name) + "» de " + std::string(command.name) + ".");
      break;
    }
  }
  EXPECT_EQ(find_command("start_recording "), nullptr) << "exact names only";
  EXPECT_TRUE(e.sources->choices().empty()) << "no start ran";
}

TEST(Arguments, OneCheckerForCommandsAndShellOperations) {
  const ArgSpec specs[] = {{"url", ArgType::String}, {"headers", ArgType::StringMapOrNull}, {"body", ArgType::StringOrNull}};
  struct Case {
    const char* args;
    const char* refusal;  // null: accepted
  };
  // The accepted cases show that members outside the specs are ignored, as with extra, and that
  // nullable ones may be null or absent. In a string map the values are checked too: a number
  // under headers gives the same refusal as an array in its place.
  const Case cases[] = {
      {R"({"url":"https://a"})", nullptr},
      {R"({"url":"https://a","headers":{"a":"1"},"body":null,"extra":5})", nullptr},
      {R"({"url":"https://a","headers":null})", nullptr},
      {R"({})", "Falta el argumento «url» de http_fetch."},
      {R"({"url":1})", "El argumento «url» de http_fetch debe ser un texto."},
      {R"({"url":"x","headers":[]})", "El argumento «headers» de http_fetch debe ser un objeto de textos o null."},
      {R"({"url":"x","headers":{"a":1}})", "El argumento «headers» de http_fetch debe ser un objeto de textos o null."},
      {R"({"url":"x","body":false})", "El argumento «body» de http_fetch debe ser un texto o null."},
  };
  for (const auto& c : cases) {
    // Checking takes two steps: parse_arguments only demands a JSON object, then check_arguments
    // compares its members with the specs and returns an error for the first problem, or nothing.
    auto args = parse_arguments("http_fetch", c.args);
    ASSERT_TRUE(args) << c.args;
    const auto refusal = check_arguments("http_fetch", *args, specs);
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << c.args;
      continue;
    }
    ASSERT_TRUE(refusal) << c.args;
    EXPECT_EQ(*refusal, (Error{ErrorCode::invalid_argument, c.refusal}));
  }
  EXPECT_TRUE(parse_arguments("x", " \n")->empty()) << "a blank body is no arguments";
  EXPECT_EQ(parse_arguments("x", "[1]").error(), (Error{ErrorCode::invalid_argument, "Los argumentos de x no son un objeto JSON."}));
  EXPECT_EQ(unknown_call("restart_all"), (Error{ErrorCode::unknown_command, "No existe el comando «restart_all»."}));
}

TEST(CommandRouter, SmallCommandsAnswerTheirJson) {
  Engine e;
  EXPECT_EQ(e.call("audio_windows").text, "[]");
  EXPECT_EQ(e.call("audio_windows", "").text, "[]") << "an empty body counts as no arguments";
  EXPECT_EQ(e.call("is_recording").text, "false");
  EXPECT_EQ(e.call("cancel_recording").text, "null");
  // Stopping with nothing in progress gives Failed, not Refused: the name and arguments were fine
  // and the command ran, but it could not do its work.
  const auto stop = e.call("stop_recording");
  EXPECT_EQ(stop.kind, Kind::Failed);
  EXPECT_EQ(stop.text, "No hay ninguna grabación en curso.");
  EXPECT_EQ(stop.code, ErrorCode::not_recording);

  // The fake lister hands back whatever is stored here, either a list or a failure. The failure
  // assigned below must reach the caller with its text and code unchanged.
  e.devices->answer = std::vector<InputDevice>{{"pulse:mic1", "USB Microphone", true}, {"pulse:mic2", "Webcam", false}};
  EXPECT_EQ(e.call("input_devices").text,
            R"([{"id":"pulse:mic1","name":"USB Microphone","isDefault":true},{"id":"pulse:mic2","name":"Webcam","isDefault":false}])");
  e.devices->answer = failure(ErrorCode::unavailable, "No pudimos leer los micrófonos del equipo: sin servidor");
  const auto failed = e.call("input_devices");
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_EQ(failed.text, "No pudimos leer los micrófonos del equipo: sin servidor");
  EXPECT_EQ(failed.code, ErrorCode::unavailable);
}

TEST(CommandRouter, RecordsThroughTheCommands) {
  Engine e;
  // 100 blocks of 10 ms make exactly 1 s, which is why the answers below can expect 1.0 to the
  // digit.
  e.sources->microphone.blocks = 100;  // 1 s at 48 kHz in 10 ms blocks
  const auto started = e.call("start_recording",
                              R"({"includeSystemAudio":false,"microphone":null,"applicationWindow":"w1","trimSilence":false})");
  ASSERT_EQ(started.kind, Kind::Json) << started.text;
  const auto id = nlohmann::json::parse(started.text)["id"].get<std::string>();
  // A null microphone arrives at the sources as an empty optional, and the single entry shows that
  // one source was opened.
  EXPECT_EQ(e.sources->choices(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(e.call("is_recording").text, "true");
  const auto finished = e.call("stop_recording");
  ASSERT_EQ(finished.kind, Kind::Json) << finished.text;
  // The size is taken from the finished file rather than fixed in the test, so the check holds
  // whatever length the encoder produces.
  const auto bytes = std::filesystem::file_size(e.recordings() / (id + ".mp3"));
  EXPECT_EQ(finished.text,
            R"({"id":")" + id + R"(","seconds":1.0,"bytes":)" + std::to_string(bytes) + R"(,"trimmedSeconds":0.0})");

  const auto pending = e.call("pending_recordings");
  // The start time is compared with what the fake clock shows now, so this expectation holds only
  // as long as nothing moves that clock during the recording.
  EXPECT_EQ(pending.text, R"([{"id":")" + id + R"(","startedAtMs":)" + std::to_string(e.clock->wall_ms()) +
                              R"(,"seconds":1.0,"finished":true,"systemAudio":false}])");
  const auto read = e.call("read_recording", R"({"id":")" + id + R"("})");
  ASSERT_EQ(read.kind, Kind::Bytes);
  EXPECT_EQ(read.bytes.size(), bytes);
  EXPECT_EQ(e.call("discard_recording", R"({"id":")" + id + R"("})").text, "null");
  EXPECT_EQ(e.call("pending_recordings").text, "[]");
}

// Sets out bait on both sides: a valid recording, a file just outside the store, and a dialog
// answer ready to accept a copy. If an identifier slipped through, a file would be missing or
// copy.mp3 would appear, or the dialog would have been asked.
TEST(StoreCommands, IdentifiersThatCouldNameOtherFilesAreRefusedBeforeAnyFileIsTouched) {
  Engine e;
  e.put("abc-1", 1, 1.0, true);
  test::write_text(e.dir / "x.mp3", "outside the store");
  e.dialog->answer = e.dir / "copy.mp3";
  // With "../x" the path would become recordings/../x.mp3, which is the file written above. "abc-1
  // " must not be trimmed into the existing recording. "ABC-Z" is not refused for its capitals,
  // since 18BCFE56800-0 is accepted below.
  for (const char* id : {"../x", "a/b", "abc.1", ".", "", "abc-1 ", "ABC-Z", "..", "%2e%2e"}) {
    const std::string args = nlohmann::json({{"id", id}}).dump();
    for (const char* command : {"read_recording", "save_recording", "discard_recording"}) {
      // Each id is a proper string and so passes the argument check. The refusal comes from the
      // command itself, hence Failed together with invalid_argument.
      const auto answer = e.call(command, args);
      EXPECT_EQ(answer.kind, Kind::Failed) << command << " " << id;
      EXPECT_EQ(answer.text, "La grabación solicitada no es válida.") << command << " " << id;
      EXPECT_EQ(answer.code, ErrorCode::invalid_argument) << command << " " << id;
    }
  }
  EXPECT_TRUE(e.dialog->asked.empty());
  EXPECT_TRUE(std::filesystem::exists(e.dir / "x.mp3"));
  EXPECT_TRUE(std::filesystem::exists(e.recordings() / "abc-1.mp3"));
  EXPECT_FALSE(std::filesystem::exists(e.dir / "copy.mp3"));
  EXPECT_TRUE(valid_recording_id("18BCFE56800-0"));
}

TEST(StoreCommands, ReadAndDiscard) {
  Engine e;
  e.put("a1-0", 5, 2.0, true, "ID3?");
  const auto read = e.call("read_recording", R"({"id":"a1-0"})");
  ASSERT_EQ(read.kind, Kind::Bytes);
  EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "ID3?");
  // Only the audio is removed; the JSON beside it stays. Reading must then report not_found, while
  // discarding must still succeed and clear the leftover JSON.
  std::filesystem::remove(e.recordings() / "a1-0.mp3");
  const auto gone = e.call("read_recording", R"({"id":"a1-0"})");
  EXPECT_EQ(gone.text, "Esa grabación ya no está en el equipo.");
  EXPECT_EQ(gone.code, ErrorCode::not_found);
  EXPECT_EQ(e.call("discard_recording", R"({"id":"a1-0"})").text, "null");
  EXPECT_FALSE(std::filesystem::exists(e.recordings() / "a1-0.json"));
  EXPECT_EQ(e.call("discard_recording", R"({"id":"ffff-9"})").text, "null") << "nothing there is not an error";
}

TEST(StoreCommands, SaveAsksTheDialogAndCopies) {
  Engine e;
  e.put("b2-1", 5, 2.0, true, "audio bytes");

  // Closing the dialog is a normal outcome: the command answers false and reports no error.
  e.dialog->answer = std::nullopt;  // the user closed the dialog
  EXPECT_EQ(e.call("save_recording", R"({"id":"b2-1"})").text, "false");
  ASSERT_EQ(e.dialog->asked.size(), 1u);
  // The fake joins the suggested file name, the filter label and the extension with bars.
  EXPECT_EQ(e.dialog->asked[0], "Quorella-grabacion-b2-1.mp3|Audio MP3|mp3");

  // The existing target has 38 characters and the new content 11, so a copy that overwrote without
  // truncating would leave the old tail behind.
  test::write_text(e.dir / "old.mp3", "older content, longer than the new one");
  e.dialog->answer = e.dir / "old.mp3";
  EXPECT_EQ(e.call("save_recording", R"({"id":"b2-1"})").text, "true");
  EXPECT_EQ(test::read_text(e.dir / "old.mp3"), "audio bytes");
  EXPECT_TRUE(std::filesystem::exists(e.recordings() / "b2-1.mp3")) << "the recording stays in the store";

  // The two bad locations fail differently: a missing folder is an io error, found when writing,
  // while a relative path is refused as invalid_argument. Only the start of each text is compared,
  // because the remainder gives the cause.
  e.dialog->answer = e.dir / "no-such-folder" / "x.mp3";
  auto failed = e.call("save_recording", R"({"id":"b2-1"})");
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_TRUE(failed.text.starts_with("No pudimos guardar el audio: ")) << failed.text;
  EXPECT_EQ(failed.code, ErrorCode::io);

  e.dialog->answer = std::filesystem::path("relative.mp3");
  failed = e.call("save_recording", R"({"id":"b2-1"})");
  EXPECT_TRUE(failed.text.starts_with("No pudimos usar esa ubicación: ")) << failed.text;
  EXPECT_EQ(failed.code, ErrorCode::invalid_argument);

  // Earlier saves left their entries here, so the list is emptied to let the last check see this
  // call alone.
  e.dialog->asked.clear();
  std::filesystem::remove(e.recordings() / "b2-1.mp3");
  EXPECT_EQ(e.call("save_recording", R"({"id":"b2-1"})").text, "Esa grabación ya no está en el equipo.");
  EXPECT_TRUE(e.dialog->asked.empty()) << "no dialog for a recording that is gone";
}

TEST(StoreCommands, PendingRecordingsCleansOldOnesAndListsNewestFirst) {
  Engine e;
  // All start times are set back from the fake clock, so the ages do not depend on when the test
  // runs.
  const std::uint64_t now = e.clock->wall_ms();
  const std::uint64_t day = 86'400'000;
  e.put("a-1", now - day, 120.0, true);          // finished yesterday
  e.put("b-2", now - 60'000, 35.0, false);       // interrupted today
  e.put("c-3", now - 31 * day, 10.0, true);      // too old, and its files as old
  // The files were written a moment ago and carry a fresh modification time. Both are set back 31
  // days so that their age agrees with the start time in the JSON.
  for (const char* name : {"c-3.mp3", "c-3.json"}) {
    std::filesystem::last_write_time(e.recordings() / name,
                                     std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                         std::chrono::milliseconds(now - 31 * day))));
  }
  e.put("d-4", now - 1000, 0.0, false, "");      // no audio reached the file
  // b-2 started 60 s ago and a-1 a full day ago, so b-2 comes first. Being unfinished does not
  // keep a recording off the list, but having no audio does: d-4 is absent here while its JSON
  // stays on disk.
  EXPECT_EQ(e.call("pending_recordings").text,
            R"([{"id":"b-2","startedAtMs":)" + std::to_string(now - 60'000) +
                R"(,"seconds":35.0,"finished":false,"systemAudio":false},{"id":"a-1","startedAtMs":)" +
                std::to_string(now - day) + R"(,"seconds":120.0,"finished":true,"systemAudio":false}])");
  EXPECT_FALSE(std::filesystem::exists(e.recordings() / "c-3.mp3"));
  EXPECT_FALSE(std::filesystem::exists(e.recordings() / "c-3.json"));
  EXPECT_TRUE(std::filesystem::exists(e.recordings() / "d-4.json"));
}

TEST(StoreCommands, OpenSettingsStartsTheFirstProgramFoundWithFixedArguments) {
  test::TempDir bin;
  const auto marker = bin / "ran";
  const auto script = bin / "fake-settings";
  // The script prints each argument and then the variable, each followed by a bar. It writes to a
  // temporary name and renames it, so the marker appears only once its content is complete and the
  // waiting loops never read half a file.
  test::write_text(script, "#!/bin/sh\nprintf '%s|' \"$@\" \"${QUORELLA_TEST_SEEN-}\" > '" + marker.string() +
                               ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n");
  ::chmod(script.c_str(), 0755);

  // The first program does not exist, so the second must be tried. Its arguments hold a semicolon
  // and a command substitution, which a shell would act on.
  const std::vector<SettingsProgram> programs = {{"quorella-no-such-program", {"sound"}},
                                                 {script.string(), {"sound; rm -rf /", "$(echo x)"}}};
  ASSERT_TRUE(open_privacy_settings(programs));
  // The program runs on its own after the call returns, so the test polls for the marker, up to
  // 2,000 times at 5 ms, about 10 s.
  for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(5ms);
  // Two arguments and an empty variable give three bars, the last two adjacent.
  EXPECT_EQ(test::read_text(marker), "sound; rm -rf /|$(echo x)||") << "arguments reach the program unchanged, no shell";

  // With an environment of its own the program gets that one, not this process's.
  ::setenv("QUORELLA_TEST_SEEN", "of this process", 1);
  // Without this removal the next loop would stop at once on the marker of the first run and
  // compare the old content.
  std::filesystem::remove(marker);
  // The list replaces the whole environment, so it also brings a PATH for the script to find mv
  // with. Seeing "given" shows that the value set in this process did not get through.
  ASSERT_TRUE(open_privacy_settings(programs, std::vector<std::string>{"PATH=/usr/bin:/bin", "QUORELLA_TEST_SEEN=given"}));
  for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(5ms);
  ::unsetenv("QUORELLA_TEST_SEEN");
  EXPECT_EQ(test::read_text(marker), "sound; rm -rf /|$(echo x)|given|");

  // When no program is found, the error names every one that was tried, in order and joined by
  // "ni".
  const std::vector<SettingsProgram> none = {{"quorella-no-such-program", {}}, {"quorella-nor-this", {}}};
  const auto failed = open_privacy_settings(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::unavailable);
  EXPECT_EQ(failed.error().text,
            "No pudimos abrir Ajustes del sistema: no encontramos quorella-no-such-program ni quorella-nor-this en el equipo");
}

}  // namespace
}  // namespace quorella::audio
