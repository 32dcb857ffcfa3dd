#include "shell/opener.hpp"

#include <gio/gio.h>

#include "shell/page_engine.hpp"


namespace quorella::shell {

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// A web, mail or phone target: the scheme (lower case), a word character, then at least one more
// character; no control characters, and a bounded length. Plain comparisons, no regular
// expression: a backtracking matcher recurses once per character and a long link overflowed the
// main thread's stack.
bool openable(std::string_view url) {
  if (url.size() > kMaxOpenableLength) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.starts_with(prefix)) return url.size() >= prefix.size() + 2 && word_char(url[prefix.size()]);
  }
  return false;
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
  // The handler gets the user's environment, without what the shell set for its own page.
  g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
  keep_page_engine_options_out(context);
  g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, launched, new OpenCall{std::move(done)});
}

}  // namespace quorella::shell
