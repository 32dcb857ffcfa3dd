// The headless command line: the page's commands over the same engine, for scripts, power users
// and tests. It drives the engine's command router exactly as the window does (JSON arguments
// in, JSON or a Spanish text out) and never needs a display.
#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/commands/engine_router.hpp"
#include "audio/commands/handlers.hpp"
#include "audio/store/store.hpp"
#include "config/identity.hpp"
#include "platform/pulse/loader.hpp"

namespace quorella::cli {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Printed on standard output by help with status 0, and on standard error by usage_error after its
// message. It ends in a newline, so neither caller adds one.
constexpr std::string_view kUsage =
    "Uso: quorella <orden> [opciones]\n"
    "\n"
    "  record [--seconds N] [--microphone ID] [--app ID] [--no-system-audio] [--no-trim]\n"
    "        graba el micrófono y el audio del equipo hasta N segundos o Ctrl-C;\n"
    "        con --app, del equipo solo el audio de esa aplicación (ver «apps»);\n"
    "        al terminar escribe el resultado (JSON) en la salida estándar\n"
    "  devices [--json]        los micrófonos del equipo (el predeterminado primero)\n"
    "  apps [--json]           las aplicaciones que están reproduciendo audio\n"
    "  recordings [--json]     las grabaciones guardadas en el equipo\n"
    "  export ID RUTA [--force]\n"
    "                          copia la grabación ID como MP3 a RUTA (con --force aunque RUTA ya exista)\n"
    "  discard ID              borra la grabación ID del equipo\n"
    "  --version               la versión del programa\n";

// The longest `record --seconds` taken: a day.
constexpr double kMaxSeconds = 86'400.0;

// Exit statuses by class of error (README, "Command line"); a failure of any other class is 1.
constexpr int kExitUsage = 2;      // arguments: unknown or missing, a malformed id, a bad path
constexpr int kExitNotFound = 3;   // no such recording on this computer
constexpr int kExitBusy = 4;       // a recording is in progress (this one or another)
constexpr int kExitDevice = 5;     // a device or program the command needs is missing
constexpr int kExitIo = 6;         // reading or writing files failed

// Codes without a case of their own end in the default and give 1, the same status main gives an
// exception it knows nothing more about.
int exit_status(audio::ErrorCode code) {
  switch (code) {
    case audio::ErrorCode::invalid_argument: return kExitUsage;
    case audio::ErrorCode::not_found: return kExitNotFound;
    case audio::ErrorCode::busy: return kExitBusy;
    case audio::ErrorCode::unavailable: return kExitDevice;
    case audio::ErrorCode::io: return kExitIo;
    default: return 1;
  }
}

// Prints the error and hands back its status, so a command can leave with `return failed(...)`.
// The overload for a CommandAnswer ends here too.
int failed(const audio::Error& error) {
  std::fprintf(stderr, "%s\n", error.text.c_str());
  return exit_status(error.code);
}

// Set by the signal handler and polled by record's waiting loop. Nothing clears it, so once set it
// ends any later wait of the process as well.
std::atomic<bool> g_interrupted{false};

// Only stores the flag: printing or calling the engine is not allowed inside a signal handler. The
// stop itself is made by record on its own thread when it next looks.
extern "C" void on_signal(int) { g_interrupted.store(true); }

// The usage text is a string_view, so it is printed with its length as precision instead of
// relying on a terminating zero.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "quorella: %s\n\n%.*s", message.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// A save "dialog" that answers the path given on the command line. Like a save dialog, it does
// not let an existing file be replaced unless told to (`force`): it then answers no place, and
// `refused` says why.
class FixedPath final : public SaveDialog {
 public:
  std::optional<std::filesystem::path> path;
  bool force = false;
  // Has to be read after the command has answered, because giving no place does not by itself make
  // the answer a failure; export_recording tells the two apart with this flag.
  bool refused = false;
  std::optional<std::filesystem::path> ask(std::string_view, std::string_view, std::string_view) override {
    std::error_code error;
    // symlink_status looks at the name itself, so a link pointing to nothing still counts as
    // existing. A status that cannot be read is not `not_found` either, so the path is then
    // refused rather than risked.
    if (path && !force && std::filesystem::symlink_status(*path, error).type() != std::filesystem::file_type::not_found) {
      refused = true;
      return std::nullopt;
    }
    return path;
  }
};

std::string level_bar(double level) {
  constexpr int kWidth = 10;
  // Adding 0.5 before the cut rounds to the nearest mark: 0.34 gives 3.9 and so 3 marks, 1.0 gives
  // 10.5 and so 10. The clamp keeps both string lengths from going negative, and the bar is 10
  // characters wide for any level.
  const int filled = static_cast<int>(std::clamp(level, 0.0, 1.0) * kWidth + 0.5);
  return std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(kWidth - filled), '-');
}

// Fractions are cut, not rounded, and negative times show as zero: 3725.9 becomes 3725, that is 1
// hour, 62 % 60 = 2 minutes and 5 seconds, "01:02:05". Hours do not wrap at 24; they just take
// more digits from 100 on.
std::string clock_text(double seconds) {
  const auto total = static_cast<long>(seconds < 0 ? 0 : seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  return buf;
}

// Shows the recording's events on stderr: a live progress line (rewritten in place on a
// terminal, once a second otherwise), and every notice or failure on a line of its own.
class ConsoleEvents final : public EventSink {
 public:
  ConsoleEvents() : tty_(::isatty(STDERR_FILENO) == 1) {}

  void emit(std::string_view event, std::string payload) override {
    // Parsed without exceptions: a payload that is not JSON drops the event, before the lock is
    // taken. Members that are missing below fall back to the defaults given to value().
    Json j = Json::parse(payload, nullptr, false);
    if (j.is_discarded()) return;
    // Held for the whole event, so its output and the line state change together; record takes the
    // same mutex around its own messages.
    std::lock_guard lock(mutex_);
    if (event == "recording-tick") {
      const double elapsed = j.value("elapsedSeconds", 0.0);
      const std::string line = "Grabando " + clock_text(elapsed) + "  audio " + clock_text(j.value("seconds", 0.0)) +
                               "  micrófono [" + level_bar(j.value("microphoneLevel", 0.0)) + "]  sistema [" +
                               level_bar(j.value("systemLevel", 0.0)) + "]";
      if (tty_) {
        // The carriage return goes back to the start of the line and no newline follows, so the
        // next tick overwrites this one. The flag tells whoever prints next that the line must be
        // closed first.
        std::fprintf(stderr, "\r%s", line.c_str());
        open_line_ = true;
      } else if (elapsed >= next_plain_) {
        std::fprintf(stderr, "%s\n", line.c_str());
        // Counted from the tick just printed, in the recording's elapsed time: the first tick
        // prints at once, and one at 1.03 puts the next line at 2.03 or later.
        next_plain_ = elapsed + 1.0;
      }
    } else if (event == "recording-notice") {
      end_line();
      const bool warning = j.value("kind", "") == "warning";
      const std::string who = j.value("source", "") == "system" ? "audio del sistema" : "micrófono";
      std::fprintf(stderr, "%s (%s): %s\n", warning ? "Aviso" : "Info", who.c_str(), j.value("message", "").c_str());
    } else if (event == "recording-failed") {
      end_line();
      std::fprintf(stderr, "La grabación se detuvo: %s\n", j.value("message", "").c_str());
      // Ends the wait in record, which still calls stop_recording afterwards; that answer, not
      // this flag, decides the exit status.
      failed_.store(true);
    }
    std::fflush(stderr);
  }

  // The caller must hold mutex_. Locking it here would deadlock, since emit calls this with the
  // lock taken and the mutex is not recursive. A second call in a row prints nothing.
  void end_line() {
    if (open_line_) std::fputc('\n', stderr);
    open_line_ = false;
  }
  bool failed() const { return failed_.load(); }
  std::mutex& mutex() { return mutex_; }

 private:
  const bool tty_;
  std::mutex mutex_;
  bool open_line_ = false;
  double next_plain_ = 0.0;
  // Atomic because record's loop reads it without taking the mutex.
  std::atomic<bool> failed_{false};
};

// The engine as the window sees it: a router, plus the command line's own event sink and dialog.
struct Engine {
  std::shared_ptr<ConsoleEvents> events = std::make_shared<ConsoleEvents>();
  std::shared_ptr<FixedPath> dialog = std::make_shared<FixedPath>();
  // Empty until open() has succeeded, and call() uses it unchecked, so each command opens the
  // engine first. Declared after the sink and the dialog, it is destroyed before this object lets
  // go of them.
  std::unique_ptr<audio::EngineRouter> router;

  // Kept for discard, which looks into the recordings folder itself before asking the engine.
  std::filesystem::path app_data;

  // An empty result means success. The one error returned here comes from data_dir, when neither
  // XDG_DATA_HOME nor HOME holds an absolute path.
  std::optional<audio::Error> open() {
    auto data = audio::store::data_dir();
    if (!data) return data.error();
    app_data = *data;
    router = std::make_unique<audio::EngineRouter>(*data, events, dialog, audio::pulse::load_source_factory(),
                                                   audio::pulse::load_device_lister(), audio::system_clock(),
                                                   audio::pulse::load_application_lister());
    return std::nullopt;
  }

  // Turns the router's callback into a blocking call. The callback refers to a promise on this
  // stack, which stays alive because get() does not return before the answer is set; it also works
  // when the answer comes during dispatch. A second answer to the same command would throw, as a
  // promise takes one value.
  CommandAnswer call(std::string_view command, const Json& args = Json::object()) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    router->dispatch(command, args.dump(), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get();
  }
};

bool ok(const CommandAnswer& a) {
  return a.kind != CommandAnswer::Kind::Failed && a.kind != CommandAnswer::Kind::Refused;
}

// Prints a failed or refused answer; its exit status.
int failed(const CommandAnswer& a) { return failed(audio::Error{a.code, a.text}); }

// Options are checked before the engine is opened, so a usage error touches nothing. Everything
// meant for the person goes to standard error and only the final JSON to standard output, which
// can therefore be piped.
int record(Engine& engine, const std::vector<std::string>& args) {
  std::optional<double> seconds;
  std::optional<std::string> microphone;
  std::optional<std::string> app;
  bool system_audio = true;
  bool trim = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The value is whatever argument comes next, even one that starts with dashes. An option that
    // is last and lacks its value fails this test and ends in the final else as incomplete. When
    // an option is repeated, the last one counts.
    if (a == "--seconds" && i + 1 < args.size()) {
      char* end = nullptr;
      const double v = std::strtod(args[++i].c_str(), &end);
      // In order: no number at all, text after it ("10s"), infinity or NaN, zero or less, and more
      // than a day. 86400 itself passes, and so does "1e3" as 1000.
      if (end == args[i].c_str() || *end != '\0' || !std::isfinite(v) || !(v > 0) || v > kMaxSeconds) {
        return usage_error("--seconds necesita un número de segundos mayor que 0 y de como mucho 86400 (un día).");
      }
      seconds = v;
    } else if (a == "--microphone" && i + 1 < args.size()) {
      microphone = args[++i];
    } else if (a == "--app" && i + 1 < args.size()) {
      app = args[++i];
      if (app->empty()) return usage_error("--app necesita el ID de una aplicación (ver «quorella apps»).");
    } else if (a == "--no-system-audio") {
      system_audio = false;
    } else if (a == "--no-trim") {
      trim = false;
    } else {
      return usage_error("opción desconocida o incompleta: " + a);
    }
  }
  if (app && !system_audio) return usage_error("--app graba el audio de una aplicación: no va con --no-system-audio.");
  if (auto error = engine.open()) return failed(*error);

  // The application must be playing now; its title names it in the messages.
  std::string app_title;
  if (app) {
    const auto listed = engine.call("audio_windows");
    if (!ok(listed)) return failed(listed);
    for (const auto& w : Json::parse(listed.text, nullptr, false)) {
      if (w.is_object() && w.value("id", "") == *app) app_title = w.value("title", "");
    }
    if (app_title.empty()) {
      return failed(audio::Error{audio::ErrorCode::not_found,
                                 "No encontramos la aplicación «" + *app + "» entre las que suenan ahora. Mira «quorella apps»."});
    }
  }

  // Installed before the recording starts: a Ctrl-C while it is starting then sets the flag, the
  // loop below ends at once and the recording is still stopped in order, where the default action
  // would kill the process.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  Json start = {{"includeSystemAudio", system_audio},
                {"microphone", microphone ? Json(*microphone) : Json(nullptr)},
                {"applicationWindow", app ? Json(*app) : Json(nullptr)},
                {"trimSilence", trim}};
  const auto started = engine.call("start_recording", start);
  if (!ok(started)) return failed(started);
  const Json s = Json::parse(started.text, nullptr, false);
  {
    std::lock_guard lock(engine.events->mutex());
    // Goes by what the engine answered, not by the options: when system audio was asked for but is
    // not being recorded, only the microphone is named.
    const std::string other = !s.value("systemAudio", false) ? ""
                              : app                           ? " y el audio de «" + app_title + "»"
                                                              : " y el audio del sistema";
    std::fprintf(stderr, "Grabando con %s%s. Ctrl-C para terminar.\n", s.value("microphone", "").c_str(), other.c_str());
    if (s.contains("warning") && s["warning"].is_string()) {
      std::fprintf(stderr, "Aviso (audio del sistema): %s\n", s["warning"].get<std::string>().c_str());
    }
  }

  // The limit runs from the moment the start was answered, on a clock that changes of the system
  // time do not move.
  const auto began = std::chrono::steady_clock::now();
  while (!g_interrupted.load() && !engine.events->failed()) {
    // Checked about every 100 ms, so the stop comes at the first look at or after the limit: with
    // 2.5 seconds, up to roughly a tenth of a second late.
    if (seconds && std::chrono::steady_clock::now() - began >= std::chrono::duration<double>(*seconds)) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto finished = engine.call("stop_recording");
  {
    std::lock_guard lock(engine.events->mutex());
    // Closes the progress line, so that the result or the error starts on a line of its own.
    engine.events->end_line();
  }
  if (!ok(finished)) return failed(finished);
  std::printf("%s\n", finished.text.c_str());
  return 0;
}

int devices(Engine& engine, bool json) {
  if (auto error = engine.open()) return failed(*error);
  const auto a = engine.call("input_devices");
  if (!ok(a)) return failed(a);
  // The engine's answer goes out as it came, without being parsed, so scripts get the router's own
  // JSON.
  if (json) return std::printf("%s\n", a.text.c_str()), 0;
  const Json list = Json::parse(a.text, nullptr, false);
  if (list.empty()) std::printf("No hay micrófonos.\n");
  for (const auto& d : list) {
    std::printf("%s %s\n    %s\n", d.value("isDefault", false) ? "*" : " ", d.value("name", "").c_str(),
                d.value("id", "").c_str());
  }
  return 0;
}

int apps(Engine& engine, bool json) {
  if (auto error = engine.open()) return failed(*error);
  const auto a = engine.call("audio_windows");
  if (!ok(a)) return failed(a);
  if (json) return std::printf("%s\n", a.text.c_str()), 0;
  const Json list = Json::parse(a.text, nullptr, false);
  if (list.empty()) std::printf("Ninguna aplicación está reproduciendo audio.\n");
  for (const auto& w : list) {
    const auto pid = w.value("pid", std::uint32_t{0});
    // The text with the process number is a temporary that lives until the end of this whole call,
    // so its c_str() is still valid when printf reads it. A pid of 0, also the default for a
    // missing one, prints nothing.
    std::printf("  %s%s\n    %s\n", w.value("title", "").c_str(),
                pid != 0 ? (" (proceso " + std::to_string(pid) + ")").c_str() : "", w.value("id", "").c_str());
  }
  return 0;
}

int recordings(Engine& engine, bool json) {
  if (auto error = engine.open()) return failed(*error);
  const auto a = engine.call("pending_recordings");
  if (!ok(a)) return failed(a);
  if (json) return std::printf("%s\n", a.text.c_str()), 0;
  const Json list = Json::parse(a.text, nullptr, false);
  if (list.empty()) std::printf("No hay grabaciones guardadas.\n");
  for (const auto& r : list) {
    const auto ms = r.value("startedAtMs", std::uint64_t{0});
    // Milliseconds to whole seconds: 1 700 000 000 000 becomes 1 700 000 000.
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    char when[32] = "?";
    // Shown in local time. A time that cannot be converted leaves the "?" in place.
    if (std::tm tm{}; ::localtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    std::printf("%s  %s  %s%s%s\n", r.value("id", "").c_str(), when, clock_text(r.value("seconds", 0.0)).c_str(),
                r.value("finished", false) ? "" : "  (sin terminar)", r.value("systemAudio", false) ? "" : "  (sin audio del sistema)");
  }
  return 0;
}

// --force may stand anywhere among the arguments. Every other word counts as ID or RUTA, so a
// misspelt option after both makes three words and is a usage error.
int export_recording(Engine& engine, const std::vector<std::string>& args) {
  bool force = false;
  std::vector<std::string> plain;
  for (const auto& a : args) {
    if (a == "--force") {
      force = true;
    } else {
      plain.push_back(a);
    }
  }
  if (plain.size() != 2) return usage_error("export necesita un ID y una RUTA.");
  const std::string& id = plain[0];
  if (plain[1].empty()) return usage_error("la RUTA de export está vacía.");
  std::error_code error;
  // Resolved against the current folder, without needing the file to exist, so the messages below
  // show the full path.
  const auto path = std::filesystem::absolute(plain[1], error);
  if (error) return usage_error("no pudimos usar la RUTA «" + plain[1] + "»: " + error.message());

  if (auto problem = engine.open()) return failed(*problem);
  // The dialog is filled in before the command is sent, since it is asked while the command runs.
  engine.dialog->path = path;
  engine.dialog->force = force;
  const auto a = engine.call("save_recording", Json{{"id", id}});
  if (!ok(a)) return failed(a);
  // Tested after ok(), because a refused path can come with an answer that is no failure; without
  // this the command would report a file it never wrote.
  if (engine.dialog->refused) {
    std::fprintf(stderr, "Ya existe %s. Usa --force para reemplazarlo.\n", path.c_str());
    return kExitUsage;
  }
  std::fprintf(stderr, "Guardada en %s\n", path.c_str());
  return 0;
}

int discard(Engine& engine, const std::string& id) {
  if (auto error = engine.open()) return failed(*error);
  // The engine answers a discard of nothing with success (the window's lists may be behind the
  // disk); on the command line the user typed the id, so a wrong one is said.
  if (audio::valid_recording_id(id)) {
    // Resolving the folder also creates it when it is missing. A recording counts as existing with
    // either its audio or its sidecar, so one that has lost half its files can still be discarded.
    auto dir = audio::store::dir(engine.app_data);
    if (!dir) return failed(dir.error());
    if (!audio::store::exists(*dir, id)) return failed(audio::Error{audio::ErrorCode::not_found, audio::TEXT_GONE});
  }
  const auto a = engine.call("discard_recording", Json{{"id", id}});
  return ok(a) ? 0 : failed(a);
}

// Used by run to tell an unknown word from a known one with wrong arguments, and by is_subcommand
// to choose between command line and window. A new command needs its entry here and its branch in
// run; one starting with a dash would otherwise go to the window.
const std::vector<std::string_view> kCommands = {"record", "devices", "apps", "recordings", "export", "discard", "help", "--help", "--version"};

int run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // With no command the range starts at its own end and the list is empty; min() keeps the start
  // from passing the end.
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  // True only when --json is the sole argument. With anything beside it the listing commands match
  // no branch and end in the usage error.
  const bool json = args.size() == 1 && args[0] == "--json";
  if (command == "--version" && args.empty())
    return std::printf("quorella %.*s\n", static_cast<int>(config::kVersion.size()), config::kVersion.data()), 0;
  // Creates just the event sink and the dialog. The router comes with open(), so help and usage
  // errors need no data directory.
  Engine engine;
  if (command == "help" || command == "--help") return std::printf("%.*s", static_cast<int>(kUsage.size()), kUsage.data()), 0;
  if (command == "record") return record(engine, args);
  if (command == "devices" && (args.empty() || json)) return devices(engine, json);
  if (command == "apps" && (args.empty() || json)) return apps(engine, json);
  if (command == "recordings" && (args.empty() || json)) return recordings(engine, json);
  if (command == "export") return export_recording(engine, args);
  if (command == "discard" && args.size() == 1) return discard(engine, args[0]);
  // Reached when no branch above took the command: either the word is unknown, as with no command
  // at all, or its arguments did not fit, such as discard without an ID.
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) {
    return usage_error("orden desconocida: «" + command + "».");
  }
  return usage_error("faltan o sobran argumentos para «" + command + "».");
}


}  // namespace

bool is_subcommand(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return false;
  const std::string_view first = argv[1];
  for (auto c : kCommands) {
    if (first == c) return true;
  }
  // The window takes options and links only; any other word is a subcommand, unknown ones
  // included (they get the usage, never the window).
  return !first.empty() && first.front() != '-' && first.find("://") == std::string_view::npos;
}

int main(int argc, char** argv) {
  // Every failure the engine knows of comes back as an answer; what escapes here is a fault met
  // on this side (a path the file system refuses), reported instead of aborting.
  try {
    return run(argc, argv);
  } catch (const std::filesystem::filesystem_error& error) {
    std::fprintf(stderr, "quorella: %s\n", error.what());
    // This handler has to come before the one for std::exception, its base class, or these errors
    // would leave with 1 instead of the file status.
    return kExitIo;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorella: %s\n", error.what());
    return 1;
  }
}

}  // namespace quorella::cli
