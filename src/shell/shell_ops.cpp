// The shell operations the page may call (`__shell/<operation>`, docs/bridge.md). Nothing else
// of the shell is reachable from the page.
#include <cstdio>

#include "config/identity.hpp"
#include "shell/opener.hpp"
#include "shell/shell.hpp"

namespace quorella::shell {
namespace {

using Reply = std::function<void(PageAnswer)>;
using ordered_json = nlohmann::ordered_json;

void app_info(Shell&, const nlohmann::json&, Reply reply) {
  char version[32];
  std::snprintf(version, sizeof version, "%u.%u.%u", webkit_get_major_version(), webkit_get_minor_version(),
                webkit_get_micro_version());
  ordered_json info;
  info["name"] = config::kProductName;
  info["version"] = config::kVersion;
  info["identifier"] = config::kBundleIdentifier;
  info["shellVersion"] = version;
  reply(PageAnswer::value(info));
}

void deep_link_current(Shell& shell, const nlohmann::json&, Reply reply) {
  const auto& start = shell.links.start();
  reply(PageAnswer::value(start ? ordered_json(*start) : ordered_json(nullptr)));
}

void deep_link_listen(Shell& shell, const nlohmann::json&, Reply reply) {
  auto kept = shell.links.listen();
  reply(PageAnswer::null());
  if (!kept.empty()) shell.send_links(kept);
}

void open_url_op(Shell&, const nlohmann::json& args, Reply reply) {
  auto url = string_arg(args, "url");
  if (url.refusal) return reply(std::move(*url.refusal));
  open_url(url.value, [reply](std::string error) {
    reply(error.empty() ? PageAnswer::null() : PageAnswer::failed(std::move(error)));
  });
}

bool header_text_ok(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

bool method_ok(std::string_view m) {
  if (m.empty() || m.size() > 16) return false;
  for (char c : m) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

void http_fetch_op(Shell& shell, const nlohmann::json& args, Reply reply) {
  auto id = string_arg(args, "requestId");
  if (id.refusal) return reply(std::move(*id.refusal));
  auto method = string_arg(args, "method");
  if (method.refusal) return reply(std::move(*method.refusal));
  if (!method_ok(method.value)) return reply(PageAnswer::refused("El argumento «method» no es un método HTTP."));
  auto url = string_arg(args, "url");
  if (url.refusal) return reply(std::move(*url.refusal));
  auto body = optional_string_arg(args, "body");
  if (body.refusal) return reply(std::move(*body.refusal));

  HttpRequest request{id.value, method.value, url.value, {}, body.value};
  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    if (!it->is_object()) return reply(PageAnswer::refused("El argumento «headers» debe ser un objeto de textos."));
    for (auto& [name, value] : it->items()) {
      if (!value.is_string() || name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos ||
          !header_text_ok(value.get<std::string>())) {
        return reply(PageAnswer::refused("El argumento «headers» debe ser un objeto de textos."));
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
      page = PageAnswer::failed(std::move(result.error()));
    }
    reply_on_main_thread(reply, std::move(page));
  });
}

void http_cancel_op(Shell& shell, const nlohmann::json& args, Reply reply) {
  auto id = string_arg(args, "requestId");
  if (id.refusal) return reply(std::move(*id.refusal));
  shell.http.cancel(id.value);
  reply(PageAnswer::null());
}

void restart_op(Shell& shell, const nlohmann::json&, Reply reply) {
  reply(PageAnswer::null());
  shell.restart_requested = true;
  // Quit from the loop, after the answer went out.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, [](gpointer app) -> gboolean {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_REMOVE;
  }, shell.app, nullptr);
}

struct Operation {
  std::string_view name;
  void (*run)(Shell&, const nlohmann::json&, Reply);
};

// In the order the facilities are switched on: deep links, (save dialog: not reachable from the
// page), shell open, HTTP fetch, process; plus application information.
constexpr Operation kOperations[] = {
    {"app_info", app_info},
    {"deep_link_current", deep_link_current},
    {"deep_link_listen", deep_link_listen},
    {"open_url", open_url_op},
    {"http_fetch", http_fetch_op},
    {"http_cancel", http_cancel_op},
    {"restart", restart_op},
};

}  // namespace

void run_shell_operation(Shell& shell, const std::string& operation, const nlohmann::json& args, Reply reply) {
  for (auto& op : kOperations) {
    if (op.name == operation) {
      op.run(shell, args, std::move(reply));
      return;
    }
  }
  reply(PageAnswer::refused(unknown_operation_text(operation)));
}

}  // namespace quorella::shell
