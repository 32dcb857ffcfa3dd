// The shell operations the page may call (`__shell/<operation>`, docs/bridge.md). Nothing else
// of the shell is reachable from the page. Each operation is declared once in kOperations with
// its arguments; the engine's argument checker (audio/commands/arguments.hpp) refuses a call that
// does not fit before the operation runs, so the operations read their arguments unchecked.
#include <cstdio>
#include <span>

#include "audio/commands/arguments.hpp"

#include "config/identity.hpp"
#include "config/version.hpp"
#include "shell/opener.hpp"
#include "shell/shell.hpp"

namespace quorella::shell {
namespace {

using Reply = std::function<void(PageAnswer)>;
using ordered_json = nlohmann::ordered_json;
using Args = audio::Json;
using audio::ArgSpec;
using audio::ArgType;
using audio::ErrorCode;

constexpr std::string_view kRecordingInProgressText =
    "Hay una grabación en curso. La actualización te espera: instálala cuando termines la reunión.";

// The shell version is that of the WebKitGTK library loaded at run time, not of the headers the
// program was built with.
void app_info(Shell&, const Args&, Reply reply) {
  char version[32];
  std::snprintf(version, sizeof version, "%u.%u.%u", webkit_get_major_version(), webkit_get_minor_version(),
                webkit_get_micro_version());
  ordered_json info;
  info["name"] = config::kProductName;
  info["version"] = config::running_version();
  info["identifier"] = config::kBundleIdentifier;
  info["shellVersion"] = version;
  reply(PageAnswer::value(info));
}

// Without a link at start the page gets JSON null, not an error.
void deep_link_current(Shell& shell, const Args&, Reply reply) {
  const auto& start = shell.links.start();
  reply(PageAnswer::value(start ? ordered_json(*start) : ordered_json(nullptr)));
}

// The kept links are taken first but sent after the reply, so the page's call is answered before
// the event goes out.
void deep_link_listen(Shell& shell, const Args&, Reply reply) {
  auto kept = shell.links.listen();
  reply(PageAnswer::null());
  if (!kept.empty()) shell.send_links(kept);
}

// An address that `openable` turns down does not reach open_url. After that, an empty error text
// means success and becomes null.
void open_url_op(Shell&, const Args& args, Reply reply) {
  const auto url = args.at("url").get<std::string>();
  if (!openable(url)) return reply(PageAnswer::failed({ErrorCode::forbidden, open_refused_text()}));
  open_url(url, [reply](std::string error) {
    reply(error.empty() ? PageAnswer::null() : PageAnswer::failed({ErrorCode::unavailable, std::move(error)}));
  });
}

// CR and LF would end the header line early, and NUL would cut a C string short; other bytes pass.
bool header_text_ok(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// One to 16 ASCII letters in either case: "GET" and "patch" pass, while "" and "M-SEARCH" (a
// hyphen) do not.
bool method_ok(std::string_view m) {
  if (m.empty() || m.size() > 16) return false;
  for (char c : m) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Builds the request from copies, because `args` ends with this call while the transfer goes on.
// Unfit text is `refused` as an argument error; an address out of scope or an unsuccessful
// transfer is `failed`. The method, the address and the headers are checked before the fetch
// starts.
void http_fetch_op(Shell& shell, const Args& args, Reply reply) {
  const auto method = args.at("method").get<std::string>();
  if (!method_ok(method)) {
    return reply(PageAnswer::refused({ErrorCode::invalid_argument, "El argumento «method» no es un método HTTP."}));
  }
  const auto url = args.at("url").get<std::string>();
  if (!in_http_scope(url)) return reply(PageAnswer::failed({ErrorCode::forbidden, http_out_of_scope_text()}));
  std::optional<std::string> body;
  // Absent and null both leave the body unset, which stays distinct from an empty text.
  if (auto it = args.find("body"); it != args.end() && it->is_string()) body = it->get<std::string>();

  HttpRequest request{args.at("requestId").get<std::string>(), method, url, {}, body};
  // One unfit entry refuses the whole call. The colon test keeps a name such as "A:b" from being
  // read as a header A with a value of its own.
  if (auto it = args.find("headers"); it != args.end() && it->is_object()) {
    for (auto& [name, value] : it->items()) {
      // Header names and values must not smuggle in other header lines.
      if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos ||
          !header_text_ok(value.get<std::string>())) {
        return reply(PageAnswer::refused(
            {ErrorCode::invalid_argument, "El argumento «headers» de http_fetch debe ser un objeto de textos."}));
      }
      request.headers.emplace_back(name, value.get<std::string>());
    }
  }

  // The worker's answer is finished on the main thread.
  shell.http.fetch(std::move(request), [reply = std::move(reply)](std::expected<HttpResponse, std::string> result) {
    PageAnswer page;
    if (result) {
      ordered_json headers = ordered_json::object();
      for (auto& [k, v] : result->headers) headers[k] = v;
      ordered_json out;
      out["status"] = result->status;
      out["statusText"] = result->status_text;
      out["url"] = result->url;
      out["headers"] = std::move(headers);
      out["body"] = std::move(result->body);
      page = PageAnswer::value(out);
    } else {
      page = PageAnswer::failed({ErrorCode::unavailable, std::move(result.error())});
    }
    reply_on_main_thread(reply, std::move(page));
  });
}

// The page gets null whether or not a request with that id was running.
void http_cancel_op(Shell& shell, const Args& args, Reply reply) {
  shell.http.cancel(args.at("requestId").get<std::string>());
  reply(PageAnswer::null());
}

void update_check_op(Shell& shell, const Args&, Reply reply) {
  shell.updates->check([reply = std::move(reply)](PageAnswer answer) { reply_on_main_thread(reply, std::move(answer)); });
}

// `program` is carried into the main-thread step because shell.restart_program belongs to that
// thread. It is stored before the reply, so a restart the page asks for on receiving the answer
// already finds the installed program. Without a path the earlier value stays.
void update_install_op(Shell& shell, const Args&, Reply reply) {
  shell.updates->install([&shell, reply = std::move(reply)](PageAnswer answer, std::optional<std::filesystem::path> program) {
    reply_on_main_thread(
        [&shell, reply, program = std::move(program)](PageAnswer page) {
          if (program) shell.restart_program = program->string();
          reply(std::move(page));
        },
        std::move(answer));
  });
}

// The flag is set before the loop is told to quit, so whatever runs after the loop can tell a
// restart from a plain exit.
void quit_for_restart(Shell& shell, Reply reply) {
  reply(PageAnswer::null());
  shell.restart_requested = true;
  // Quit from the loop, after the answer went out.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, [](gpointer app) -> gboolean {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_REMOVE;
  }, shell.app, nullptr);
}

// Never over a running recording: the engine says whether one runs; an engine that cannot tell
// (it failed to answer) counts as recording, one without the command (the test router) as not.
void restart_op(Shell& shell, const Args&, Reply reply) {
  if (!shell.router) return quit_for_restart(shell, std::move(reply));
  shell.router->dispatch("is_recording", "{}", [&shell, reply = std::move(reply)](CommandAnswer answer) {
    const bool unknown = answer.kind == CommandAnswer::Kind::Refused && answer.code == ErrorCode::unknown_command;
    // Only the exact JSON text `false` counts as idle. The text `true` leads to the busy answer,
    // and so does a refusal with a code other than unknown_command.
    const bool idle = unknown || (answer.kind == CommandAnswer::Kind::Json && answer.text == "false");
    // The null page only carries the step to the main thread, where `idle` decides the real
    // answer.
    reply_on_main_thread(
        [&shell, reply, idle](PageAnswer) {
          if (!idle) return reply(PageAnswer::failed({ErrorCode::busy, std::string(kRecordingInProgressText)}));
          quit_for_restart(shell, reply);
        },
        PageAnswer::null());
  });
}

// The argument table is checked before `run`, so the at() lookups in an operation rely on its row
// listing the same names and types.
struct Operation {
  std::string_view name;
  std::span<const ArgSpec> args;
  void (*run)(Shell&, const Args&, Reply);
};

constexpr ArgSpec kOpenUrl[] = {{"url", ArgType::String}};
constexpr ArgSpec kHttpFetch[] = {
    {"requestId", ArgType::String},
    {"method", ArgType::String},
    {"url", ArgType::String},
    {"headers", ArgType::StringMapOrNull},
    {"body", ArgType::StringOrNull},
};
constexpr ArgSpec kHttpCancel[] = {{"requestId", ArgType::String}};

// In the order the facilities are switched on: deep links, (save dialog: not reachable from the
// page), shell open, HTTP fetch, updater, process; plus application information.
constexpr Operation kOperations[] = {
    {"app_info", {}, app_info},
    {"deep_link_current", {}, deep_link_current},
    {"deep_link_listen", {}, deep_link_listen},
    {"open_url", kOpenUrl, open_url_op},
    {"http_fetch", kHttpFetch, http_fetch_op},
    {"http_cancel", kHttpCancel, http_cancel_op},
    {"update_check", {}, update_check_op},
    {"update_install", {}, update_install_op},
    {"restart", {}, restart_op},
};

}  // namespace

// Looks the name up by exact match, then parses, checks and runs; if either of the first two steps
// refuses, the operation does not start. `args` lives only during `run`, so an operation that
// replies later must copy what it needs.
void run_shell_operation(Shell& shell, const std::string& operation, std::string_view body, Reply reply) {
  for (auto& op : kOperations) {
    if (op.name != operation) continue;
    auto args = audio::parse_arguments(op.name, body);
    if (!args) return reply(PageAnswer::refused(std::move(args.error())));
    if (auto refusal = audio::check_arguments(op.name, *args, op.args)) return reply(PageAnswer::refused(std::move(*refusal)));
    op.run(shell, *args, std::move(reply));
    return;
  }
  reply(PageAnswer::refused(audio::unknown_call(operation)));
}

}  // namespace quorella::shell
