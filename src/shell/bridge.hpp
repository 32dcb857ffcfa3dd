// The page's side of the bridge as the native side sees it (docs/bridge.md): which route a
// request of the app scheme names, whether its origin may call, the bridge's own refusals, and
// how a command's answer becomes the page's answer. Arguments are checked by the engine's
// checker (audio/commands/arguments.hpp): the router for commands, shell_ops.cpp for operations. No GTK here: main-thread glue is in scheme.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/commands/router.hpp"
#include "audio/model/error.hpp"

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

// What the page receives. Refusals and failures carry `{"code","message"}` as JSON: the code
// (audio/model/error.hpp) to branch on, the Spanish text to show unchanged.
struct PageAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string text;                 // JSON
  std::vector<std::uint8_t> bytes;  // raw answer when `binary`
  bool binary = false;

  static PageAnswer json(std::string compact);
  static PageAnswer value(const nlohmann::ordered_json& value);
  static PageAnswer null() { return json(std::string("null")); }
  static PageAnswer failed(audio::Error error);   // 500: the call ran and failed
  static PageAnswer refused(audio::Error error);  // 400: refused before running
  static PageAnswer forbidden();                  // 403: foreign origin (code forbidden)
  static PageAnswer from(CommandAnswer answer);

  std::size_t size() const { return binary ? bytes.size() : text.size(); }
};

// Texts of the bridge's own refusals (besides the argument checker's, audio/commands/arguments.hpp).
std::string unknown_route_text();
std::string wrong_method_text();

}  // namespace quorella::shell
