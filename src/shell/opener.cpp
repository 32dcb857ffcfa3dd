#include "shell/opener.hpp"

#include <gio/gio.h>

#include <regex>

namespace quorella::shell {

bool openable(std::string_view url) {
  static const std::regex kAllowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return std::regex_search(url.begin(), url.end(), kAllowed);
}

std::string open_refused_text() { return "No está permitido abrir esa dirección."; }

namespace {

struct OpenCall {
  std::function<void(std::string)> done;
};

void launched(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<OpenCall*>(data);
  g_autoptr(GError) error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    call->done({});
  } else {
    call->done(std::string("No pudimos abrir la dirección: ") + (error ? error->message : "error desconocido"));
  }
  delete call;
}

}  // namespace

void open_url(const std::string& url, std::function<void(std::string)> done) {
  if (!openable(url)) {
    done(open_refused_text());
    return;
  }
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, launched, new OpenCall{std::move(done)});
}

}  // namespace quorella::shell
