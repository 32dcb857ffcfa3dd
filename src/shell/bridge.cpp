/*
 * Sorts the page's requests into page files, commands and shell operations, decides by origin who
 * may call, and builds the answers. classify works on the path text alone and caller_allowed on
 * the origin alone, so a caller needs both results before running anything. Command results pass
 * through PageAnswer::from, which maps each kind to a status and a body. Nothing here keeps state
 * between calls.
 */
#include "shell/bridge.hpp"

#include "config/links.hpp"
#include "shell/origin.hpp"

namespace quorella::shell {
namespace {

constexpr std::string_view kCommandPrefix = "/__ipc/";
constexpr std::string_view kShellPrefix = "/__shell/";

// Accepts 1 to 64 lowercase letters, digits or underscores, so a name holds no slash, dot or
// percent escape.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// The path is matched as received, without decoding escapes. "/__ipc/start_recording?x=1" is the
// command "start_recording", while "/__ipc/a/b" is Unknown with the name "a/b".
Route classify(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  for (auto [prefix, kind] : {std::pair{kCommandPrefix, Route::Kind::Command}, std::pair{kShellPrefix, Route::Kind::Shell}}) {
    if (path.starts_with(prefix)) {
      std::string_view name = path.substr(prefix.size());
      if (!plain_name(name)) return {Route::Kind::Unknown, std::string(name)};
      return {kind, std::string(name)};
    }
  }
  // The rest of the "/__" space is reserved, so a mistyped prefix does not fall through to the
  // page files.
  if (path.starts_with("/__")) return {Route::Kind::Unknown, std::string(path)};
  return {Route::Kind::Page, std::string(path)};
}

bool from_app_origin(std::string_view url, bool development) {
  return same_origin(url, config::kAppOrigin) || (development && same_origin(url, config::kDevServerOrigin));
}

// An Origin header that is present decides alone, even when empty; page_uri counts only without
// one.
bool caller_allowed(std::optional<std::string_view> origin_header, std::string_view page_uri, bool development) {
  return from_app_origin(origin_header ? *origin_header : page_uri, development);
}

PageAnswer PageAnswer::json(std::string compact) {
  return {200, "application/json", std::move(compact), {}, false};
}

// With the `replace` handler, invalid UTF-8 becomes the replacement character; the default handler
// would throw.
PageAnswer PageAnswer::value(const nlohmann::ordered_json& value) {
  return json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

PageAnswer error_answer(unsigned status, const audio::Error& error) {
  nlohmann::ordered_json body;
  body["code"] = std::string(audio::to_string(error.code));
  body["message"] = error.text;
  return {status, "application/json", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}, false};
}

}  // namespace

PageAnswer PageAnswer::failed(audio::Error error) { return error_answer(500, error); }

PageAnswer PageAnswer::refused(audio::Error error) { return error_answer(400, error); }

PageAnswer PageAnswer::forbidden() {
  return error_answer(403, {audio::ErrorCode::forbidden, "Esta llamada solo se acepta desde la propia aplicación."});
}

PageAnswer PageAnswer::from(CommandAnswer answer) {
  switch (answer.kind) {
    case CommandAnswer::Kind::Json:
      // A command with nothing to return still has to give the page parseable JSON.
      return json(answer.text.empty() ? std::string("null") : std::move(answer.text));
    case CommandAnswer::Kind::Bytes:
      return {200, "application/octet-stream", {}, std::move(answer.bytes), true};
    case CommandAnswer::Kind::Failed:
      return failed({answer.code, std::move(answer.text)});
    case CommandAnswer::Kind::Refused:
      return refused({answer.code, std::move(answer.text)});
  }
  // Reached only if `kind` holds a value outside the enumerators above.
  return failed({audio::ErrorCode::internal, "Respuesta desconocida de la orden."});
}

std::string unknown_route_text() { return "Esa llamada no existe."; }

std::string wrong_method_text() { return "Las llamadas se hacen con POST."; }

}  // namespace quorella::shell
