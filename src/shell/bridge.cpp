#include "shell/bridge.hpp"

#include "config/links.hpp"
#include "shell/origin.hpp"

namespace quorella::shell {
namespace {

constexpr std::string_view kCommandPrefix = "/__ipc/";
constexpr std::string_view kShellPrefix = "/__shell/";

bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Route classify(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  for (auto [prefix, kind] : {std::pair{kCommandPrefix, Route::Kind::Command}, std::pair{kShellPrefix, Route::Kind::Shell}}) {
    if (path.starts_with(prefix)) {
      std::string_view name = path.substr(prefix.size());
      if (!plain_name(name)) return {Route::Kind::Unknown, std::string(name)};
      return {kind, std::string(name)};
    }
  }
  if (path.starts_with("/__")) return {Route::Kind::Unknown, std::string(path)};
  return {Route::Kind::Page, std::string(path)};
}

bool from_app_origin(std::string_view url, bool development) {
  return same_origin(url, config::kAppOrigin) || (development && same_origin(url, config::kDevServerOrigin));
}

bool caller_allowed(std::optional<std::string_view> origin_header, std::string_view page_uri, bool development) {
  return from_app_origin(origin_header ? *origin_header : page_uri, development);
}

PageAnswer PageAnswer::json(std::string compact) {
  return {200, "application/json", std::move(compact), {}, false};
}

PageAnswer PageAnswer::value(const nlohmann::ordered_json& value) {
  return json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

PageAnswer PageAnswer::failed(std::string message) {
  return {500, "text/plain; charset=utf-8", std::move(message), {}, false};
}

PageAnswer PageAnswer::refused(std::string message) {
  return {400, "text/plain; charset=utf-8", std::move(message), {}, false};
}

PageAnswer PageAnswer::forbidden() {
  return {403, "text/plain; charset=utf-8", "Esta llamada solo se acepta desde la propia aplicación.", {}, false};
}

PageAnswer PageAnswer::from(CommandAnswer answer) {
  switch (answer.kind) {
    case CommandAnswer::Kind::Json:
      return json(answer.text.empty() ? std::string("null") : std::move(answer.text));
    case CommandAnswer::Kind::Bytes:
      return {200, "application/octet-stream", {}, std::move(answer.bytes), true};
    case CommandAnswer::Kind::Failed:
      return failed(std::move(answer.text));
    case CommandAnswer::Kind::Refused:
      return refused(std::move(answer.text));
  }
  return failed("Respuesta desconocida de la orden.");
}

Args parse_args(std::string_view body) {
  std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {nlohmann::json::object(), std::nullopt};
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return {nlohmann::json::object(), PageAnswer::refused("Los argumentos de la llamada deben ser un objeto JSON.")};
  }
  return {std::move(value), std::nullopt};
}

StringArg string_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return {{}, PageAnswer::refused(std::string("Falta el argumento «") + name + "».")};
  if (!it->is_string()) return {{}, PageAnswer::refused(std::string("El argumento «") + name + "» debe ser un texto.")};
  return {it->get<std::string>(), std::nullopt};
}

OptionalStringArg optional_string_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return {std::nullopt, std::nullopt};
  if (!it->is_string()) {
    return {std::nullopt, PageAnswer::refused(std::string("El argumento «") + name + "» debe ser un texto o null.")};
  }
  return {it->get<std::string>(), std::nullopt};
}

std::string unknown_operation_text(std::string_view name) {
  return "La operación «" + std::string(name) + "» no existe.";
}

std::string unknown_route_text() { return "Esa llamada no existe."; }

std::string wrong_method_text() { return "Las llamadas se hacen con POST."; }

}  // namespace quorella::shell
