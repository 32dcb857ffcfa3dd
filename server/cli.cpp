/*
 * Turns the command line into one of five operator actions and a process exit code. run_cli parses
 * the arguments into Args, picks the action from the positional words, and each action builds its
 * own Config from the options before it touches the data directory. Serving then blocks until a
 * stop signal, while the other actions do one job on the data directory and return. Exit code 2
 * stands for a command line that can't be used, 1 for a failure while doing the work, and 0 for
 * success, which includes having nothing to reset.
 */
#include "cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app.hpp"
#include "auth/mail.hpp"
#include "auth/users.hpp"
#include "core/cmdline.hpp"
#include "core/crypto.hpp"
#include "pages/mailbox.hpp"
#include "storage/data_dir.hpp"
#include "worker/draft.hpp"

namespace quorella_local {

namespace {
namespace fs = std::filesystem;

// Printed to stdout for a help request and to stderr when the positional words fit no command.
// Defaults named in this text are plain words, so a changed default in Config has to be changed
// here too.
constexpr const char* kUsage = R"(quorella-local: local stand-in for Quorella's hosted backend and web API

Usage:
  quorella-local [serve] --data-dir DIR [options]
  quorella-local user create --data-dir DIR EMAIL [--password PASSWORD | --password-stdin] [--name NAME] [--unconfirmed]
  quorella-local plan set --data-dir DIR EMAIL PLAN        (free, lite, pro, enterprise)
  quorella-local outbox list --data-dir DIR
  quorella-local reset --data-dir DIR --yes                (deletes every account, object and minutes;
                                                           only in a folder quorella-local made)

Serve options:
  --host ADDR               address to listen on (default 127.0.0.1)
  --auth-port N             backend port: /auth/v1, /storage/v1 (default 54321; 0 = any free port)
  --api-port N              web API and pages port (default 3000; 0 = any free port)
  --public-url URL          backend origin as clients see it (default http://HOST:AUTH-PORT)
  --site-url URL            web origin as browsers see it (default http://HOST:API-PORT)
  --anon-key KEY            public client key (default: the development key, see server/README.md;
                            also QUORELLA_ANON_KEY)
  --auto-confirm            sign-ups need no e-mail confirmation
  --cors-origin ORIGIN      another page origin allowed to call both servers (repeatable)
  --releases-dir DIR        folder served as the public bucket app-releases (default DIR/releases)
  --mail-interval S         seconds between two mails of one kind to one address (default 60)
  --transcribe-cmd "CMD"    speech-to-text program; gets a 16 kHz mono WAV path ({wav} or last
                            argument), prints the text. Run without a shell.
  --transcribe-timeout S    (default 1800)
  --draft-cmd "CMD"         drafting program; reads the transcript on stdin, prints Markdown
  --draft-url URL           OpenAI-compatible chat completions endpoint on loopback
  --draft-model NAME        model name for --draft-url (and the name reported for --draft-cmd)
  --draft-timeout S         (default 600)
  --no-worker               do not run generation jobs (they stay queued)
  --ready-file FILE         write {"authPort","apiPort","pid"} there once serving
)";

// Positional words keep their order, command words included: in "user create EMAIL" the address is
// positional[2]. Each option keeps all its values, so a repeatable one loses nothing.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> opts;
  bool has(const std::string& k) const { return opts.count(k) != 0; }
  // The last value wins when an option is repeated. The default applies only to an absent option;
  // one given as "--host=" yields empty text.
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = opts.find(k);
    return it == opts.end() || it->second.empty() ? def : it->second.back();
  }
};

// Options that take no value. Any other option consumes the argument after it, so a new flag has
// to be listed here, or "--flag serve" would swallow the command word.
const std::vector<std::string> kFlags = {"--auto-confirm", "--unconfirmed", "--password-stdin",
                                         "--yes", "--no-worker", "--help", "-h", "--json"};

// Starts at 1 to skip the program name. Returns false with err set only when the final argument is
// an option still waiting for its value.
bool parse_args(int argc, char** argv, Args& a, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0 || s == "-h") {
      const size_t eq = s.find('=');
      if (eq != std::string::npos) {
        a.opts[s.substr(0, eq)].push_back(s.substr(eq + 1));
      } else if (std::find(kFlags.begin(), kFlags.end(), s) != kFlags.end()) {
        a.opts[s].push_back("1");
      } else if (i + 1 < argc) {
        a.opts[s].push_back(argv[++i]);
      } else {
        err = "missing value for " + s;
        return false;
      }
    } else {
      a.positional.push_back(s);
    }
  }
  return true;
}

// Reports a bad number and clears ok but never sets it to true, so one ok can gather the result of
// several calls. The returned 0 means nothing once ok is false, since 0 is also a valid input.
int to_int(const std::string& s, const std::string& name, bool& ok) {
  try {
    size_t used = 0;
    const int v = std::stoi(s, &used);
    // stoi stops at the first character that isn't a digit: "60s" gives 60 with used == 2, which
    // differs from the length 3 and is refused. Text without digits, or a number too large for
    // int, throws and ends in the same message.
    if (used == s.size() && v >= 0) return v;
  } catch (...) {
  }
  std::cerr << "quorella-local: " << name << " must be a non-negative number\n";
  ok = false;
  return 0;
}

// Fills cfg for every command, not just for serving. A missing data directory ends it at once;
// later mistakes only clear ok, so one run reports them all. Numeric options are converted only if
// present, which keeps the defaults from Config.
bool build_config(const Args& a, Config& cfg) {
  bool ok = true;
  cfg.data_dir = a.get("--data-dir");
  if (cfg.data_dir.empty()) {
    std::cerr << "quorella-local: --data-dir DIR is required\n";
    return false;
  }
  cfg.host = a.get("--host", cfg.host);
  if (a.has("--auth-port")) cfg.auth_port = to_int(a.get("--auth-port"), "--auth-port", ok);
  if (a.has("--api-port")) cfg.api_port = to_int(a.get("--api-port"), "--api-port", ok);
  cfg.public_url = a.get("--public-url");
  cfg.site_url = a.get("--site-url");
  // The command line beats the environment, which beats the built-in key. An environment variable
  // that is set but empty counts as unset.
  if (const char* env = std::getenv("QUORELLA_ANON_KEY"); env && *env) cfg.anon_key = env;
  cfg.anon_key = a.get("--anon-key", cfg.anon_key);
  cfg.auto_confirm = a.has("--auto-confirm");
  if (a.has("--cors-origin")) cfg.cors_origins = a.opts.at("--cors-origin");
  cfg.releases_dir = a.get("--releases-dir");
  if (a.has("--mail-interval")) cfg.mail_interval_s = to_int(a.get("--mail-interval"), "--mail-interval", ok);
  // Splits the text into an argv here, so an open quote or a blank command is reported at start-up
  // and not when a job first needs the program. On failure out keeps its earlier value.
  auto command = [&](const char* key, std::vector<std::string>& out) {
    if (!a.has(key)) return;
    auto argv = split_command(a.get(key));
    if (!argv || argv->empty()) {
      std::cerr << "quorella-local: " << key << " is not a usable command\n";
      ok = false;
      return;
    }
    out = *argv;
  };
  command("--transcribe-cmd", cfg.transcribe_cmd);
  command("--draft-cmd", cfg.draft_cmd);
  if (a.has("--transcribe-timeout"))
    cfg.transcribe_timeout_s = to_int(a.get("--transcribe-timeout"), "--transcribe-timeout", ok);
  if (a.has("--draft-timeout")) cfg.draft_timeout_s = to_int(a.get("--draft-timeout"), "--draft-timeout", ok);
  cfg.draft_url = a.get("--draft-url");
  // Transcripts go to this endpoint, so an address outside this machine is refused. An empty URL
  // means the option isn't used and passes.
  if (!cfg.draft_url.empty() && !is_loopback_http_url(cfg.draft_url)) {
    std::cerr << "quorella-local: --draft-url must be an http:// address on this machine (127.0.0.1, localhost, [::1])\n";
    ok = false;
  }
  cfg.draft_model = a.get("--draft-model");
  cfg.run_worker = !a.has("--no-worker");
  return ok;
}

// The order matters: signals are blocked before App exists, the ready file is written after
// start() succeeds, and stop() runs once a signal has arrived.
int serve(const Args& a) {
  Config cfg;
  if (!build_config(a, cfg)) return 2;
  // Signals are waited for on this thread; every other thread inherits the blocked mask.
  sigset_t set;
  // Both signals must be blocked before any thread is created. Otherwise one could be delivered to
  // a thread that doesn't block it and end the process without app.stop().
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection or pipe whose other end has closed then fails with an error instead of
  // killing the whole server.
  signal(SIGPIPE, SIG_IGN);
  try {
    App app(cfg);
    std::string error;
    if (!app.start(error)) {
      std::cerr << "quorella-local: " << error << "\n";
      return 1;
    }
    // Read after start(), because origins left empty are worked out from the bound ports.
    const Ctx& ctx = app.ctx();
    std::cerr << "quorella-local: backend " << ctx.cfg.public_url << " (auth, storage), web "
              << ctx.cfg.site_url << " (API, pages), data " << ctx.cfg.data_dir.string() << "\n";
    std::cerr << "quorella-local: mailbox " << ctx.cfg.site_url << kMailboxPath
              << " (confirmation and recovery mails with their links; opens from this computer only)\n";
    if (ctx.cfg.transcribe_cmd.empty())
      std::cerr << "quorella-local: no transcription engine configured (--transcribe-cmd); "
                   "minutes will list speaking stretches only\n";
    if (a.has("--ready-file")) {
      const fs::path f = a.get("--ready-file");
      // Written under a temporary name and then renamed, so a program polling for the ready file
      // never reads half of it. The temporary file sits beside the target because a rename can't
      // cross file systems.
      const fs::path tmp = f.string() + ".tmp";
      {
        // The inner scope closes the stream, which flushes the text before the rename. The ports
        // come from app and not from cfg, where 0 may stand for any free port.
        std::ofstream out(tmp);
        out << "{\"authPort\":" << app.auth_port() << ",\"apiPort\":" << app.api_port()
            << ",\"pid\":" << getpid() << "}\n";
      }
      fs::rename(tmp, f);
    }
    int sig = 0;
    // Blocks here for the life of the server; the signal is taken from the pending set and no
    // handler runs.
    sigwait(&set, &sig);
    std::cerr << "quorella-local: stopping\n";
    app.stop();
  } catch (const std::exception& e) {
    std::cerr << "quorella-local: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Prints only the new account's id on stdout and all complaints on stderr, so a script can capture
// the id.
int user_create(const Args& a) {
  if (a.positional.size() != 3) {
    std::cerr << kUsage;
    return 2;
  }
  Config cfg;
  if (!build_config(a, cfg)) return 2;
  std::string password = a.get("--password");
  // Reads one line without its newline and replaces a value given with --password. Standard input
  // keeps the password out of the process list.
  if (a.has("--password-stdin")) std::getline(std::cin, password);
  if (password.size() < 6) {
    std::cerr << "quorella-local: the password needs at least 6 characters (--password or --password-stdin)\n";
    return 2;
  }
  const std::string email = normalize_email(a.positional[2]);
  if (!valid_email(email)) {
    std::cerr << "quorella-local: not a valid e-mail address: " << email << "\n";
    return 2;
  }
  try {
    // Has to come before hash_password and anything else that draws on libsodium.
    init_crypto();
    auto db = open_data_db(cfg.data_dir);
    SystemClock clock;
    Ctx ctx{cfg, clock, *db, "", "", [] {}};
    // Gives a readable message for the usual case. If another process adds the address after this
    // check, create_user throws and the handler below reports it.
    if (find_user_by_email(*db, email)) {
      std::cerr << "quorella-local: an account with that address already exists\n";
      return 1;
    }
    nlohmann::json meta = nlohmann::json::object();
    if (a.has("--name")) meta["full_name"] = a.get("--name");
    // A confirmation time marks the address as confirmed from the start; --unconfirmed leaves it
    // empty.
    const User u = create_user(ctx, email, hash_password(password), "email", meta,
                               a.has("--unconfirmed") ? std::nullopt : std::optional<int64_t>(clock.now_ms()));
    std::cout << u.id << "\n";
  } catch (const std::exception& e) {
    std::cerr << "quorella-local: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Needs exactly four positional words, as in "plan set EMAIL pro". The plan name is checked before
// the database is opened, so a typing error changes nothing.
int plan_set(const Args& a) {
  if (a.positional.size() != 4) {
    std::cerr << kUsage;
    return 2;
  }
  Config cfg;
  if (!build_config(a, cfg)) return 2;
  const std::string plan = a.positional[3];
  if (plan != "free" && plan != "lite" && plan != "pro" && plan != "enterprise") {
    std::cerr << "quorella-local: unknown plan " << plan << " (free, lite, pro, enterprise)\n";
    return 2;
  }
  std::unique_ptr<Db> db;
  try {
    db = open_data_db(cfg.data_dir);
  } catch (const std::exception& e) {
    std::cerr << "quorella-local: " << e.what() << "\n";
    return 1;
  }
  auto u = find_user_by_email(*db, a.positional[2]);
  if (!u) {
    std::cerr << "quorella-local: no account with that address\n";
    return 1;
  }
  SystemClock clock;
  set_user_field(*db, u->id, "plan", plan, clock.now_ms());
  std::cout << u->email << ": " << plan << "\n";
  return 0;
}

int outbox_list(const Args& a) {
  Config cfg;
  if (!build_config(a, cfg)) return 2;
  // With --json each mail is one compact line, which suits line-based tools. The readable form
  // prints empty text for a key that a mail lacks.
  for (const auto& m : list_outbox(cfg.data_dir)) {
    if (a.has("--json"))
      std::cout << m.dump() << "\n";
    else
      std::cout << m.value("sentAt", "") << "  " << m.value("type", "") << "  " << m.value("to", "")
                << "\n    " << m.value("link", "") << "\n";
  }
  return 0;
}

// Decides by what the folder holds before it looks at --yes: a folder that isn't this program's is
// refused even with --yes, and a missing or empty one succeeds without it.
int reset(const Args& a) {
  Config cfg;
  if (!build_config(a, cfg)) return 2;
  const fs::path& dir = cfg.data_dir;
  const DataDirKind kind = inspect_data_dir(dir);
  if (kind == DataDirKind::foreign || kind == DataDirKind::not_a_directory) {
    std::cerr << "quorella-local: " << dir.string() << " is not a quorella-local data directory (no "
              << kDataDirMarker << " file); nothing was deleted\n";
    return 1;
  }
  if (kind == DataDirKind::missing || kind == DataDirKind::empty) {
    std::cout << "nothing to reset in " << dir.string() << "\n";
    return 0;
  }
  if (!a.has("--yes")) {
    std::cerr << "quorella-local: reset deletes every account, object and minutes in "
              << dir.string() << "; add --yes to do it\n";
    return 2;
  }
  // Runs before the removal, so a folder that can't be prepared stops the reset while its data is
  // still there.
  try {
    prepare_data_dir(dir);  // an earlier build's folder gets its marker
  } catch (const std::exception& e) {
    std::cerr << "quorella-local: " << e.what() << "\n";
    return 1;
  }
  // Only what this server makes there: the database and the folders of objects, mails and work.
  remove_own_data(dir);
  std::cout << "reset " << dir.string() << "\n";
  return 0;
}
}  // namespace

int run_cli(int argc, char** argv) {
  Args a;
  std::string err;
  if (!parse_args(argc, argv, a, err)) {
    std::cerr << "quorella-local: " << err << "\n";
    return 2;
  }
  // Looked at after parsing and before the command, so "user create --help" prints the help and
  // creates nothing.
  if (a.has("--help") || a.has("-h")) {
    std::cout << kUsage;
    return 0;
  }
  const auto& p = a.positional;
  // No command word means serve, so options alone are enough to start the server. An incomplete
  // pair such as "user" without "create" falls through to the usage text.
  if (p.empty() || p[0] == "serve") return serve(a);
  if (p[0] == "user" && p.size() >= 2 && p[1] == "create") return user_create(a);
  if (p[0] == "plan" && p.size() >= 2 && p[1] == "set") return plan_set(a);
  if (p[0] == "outbox" && p.size() >= 2 && p[1] == "list") return outbox_list(a);
  if (p[0] == "reset") return reset(a);
  std::cerr << kUsage;
  return 2;
}

}  // namespace quorella_local
