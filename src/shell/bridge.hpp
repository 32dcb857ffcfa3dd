// The page's side of the bridge as the native side sees it (docs/bridge.md): which route a
// request of the app scheme names, whether its origin may call, the bridge's own refusals, and
// how a command's answer becomes the page's answer. No GTK here: main-thread glue is in scheme.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/commands/router.hpp"

namespace quorella::shell {

struct Route {
  enum class Kind { Page, Command, Shell, Unknown };
  Kind kind = Kind::Page;
  std::string name;  // the command or operation; the URL path for Page
};

// Classifies the path of a request of the app scheme ("/__ipc/start_recording", "/index.html").
Route classify(std::string_view path);

// True when `url` (a page's URL or an Origin header) is of the app's own origin or, in development
// builds, of the dev server's.
bool from_app_origin(std::string_view url, bool development);

// True when a request may call the bridge: its Origin header (when it has one) or else the page
// that made it must be the app's own origin (or, in development builds, the dev server's).
bool caller_allowed(std::optional<std::string_view> origin_header, std::string_view page_uri, bool development);

// What the page receives.
struct PageAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string text;                 // JSON or plain text
  std::vector<std::uint8_t> bytes;  // raw answer when `binary`
  bool binary = false;

  static PageAnswer json(std::string compact);
  static PageAnswer value(const nlohmann::ordered_json& value);
  static PageAnswer null() { return json(std::string("null")); }
  static PageAnswer failed(std::string message);   // 500: the operation ran and failed
  static PageAnswer refused(std::string message);  // 400: refused before running
  static PageAnswer forbidden();                   // 403: foreign origin
  static PageAnswer from(CommandAnswer answer);

  std::size_t size() const { return binary ? bytes.size() : text.size(); }
};

// The call's arguments: the request body parsed as a JSON object ({} when empty); a refusal when
// the body is not a JSON object.
struct Args {
  nlohmann::json value;
  std::optional<PageAnswer> refusal;
};
Args parse_args(std::string_view body);

// Argument readers for the shell operations: the value, or a refusal naming the argument.
struct StringArg {
  std::string value;
  std::optional<PageAnswer> refusal;
};
StringArg string_arg(const nlohmann::json& args, const char* name);
// A string or null (nullopt for null or a missing member).
struct OptionalStringArg {
  std::optional<std::string> value;
  std::optional<PageAnswer> refusal;
};
OptionalStringArg optional_string_arg(const nlohmann::json& args, const char* name);

// Texts of the bridge's own refusals.
std::string unknown_operation_text(std::string_view name);
std::string unknown_route_text();
std::string wrong_method_text();

}  // namespace quorella::shell
