// Requests of the app scheme: page files with the page's security policy, and bridge calls
// (`__ipc/<command>` to the router, `__shell/<operation>` to the shell) answered on the main thread.
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/commands/arguments.hpp"
#include "config/links.hpp"
#include "config/policy.hpp"
#include "shell/assets.hpp"
#include "shell/paint_report.hpp"
#include "shell/shell.hpp"

namespace quorella::shell {
namespace {

// Statuses outside this list get an empty reason phrase; the number itself is still sent.
const char* reason_for(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// Answers `request`; takes `body`.
void answer(WebKitURISchemeRequest* request, unsigned status, std::string content_type, GBytes* body,
            const std::string* csp, bool development) {
  // The stream holds its own reference to the bytes, so dropping this one on return does not cut
  // the answer short.
  g_autoptr(GBytes) owned_body = body;
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason_for(status));
  // The MIME type decides how the view shows the answer; the header is what fetch() reads.
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Ownership of the headers passes to the response in set_http_headers, hence no free here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // A null `csp` marks an answer sent through finish_request: it is not to be cached, and in
  // development the dev server's origin may read it. Answers with a policy get neither header.
  if (csp) {
    soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  } else {
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (development) {
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(config::kDevServerOrigin).c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// Gives a container to GBytes without copying its contents: it moves to the heap, GBytes points at
// its data, and the free function deletes it with the last reference. The move comes before data()
// is taken, because moving a short string changes the address of its characters.
template <typename Container>
GBytes* bytes_taking(Container&& data) {
  auto* owned = new std::decay_t<Container>(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::decay_t<Container>*>(p); }, owned);
}

// The request body (small JSON texts); empty when there is none.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return body;
}

// A missing method counts as GET. A missing asset table and an unknown path both end in the 404,
// which still carries the page policy.
void serve_page_file(WebKitURISchemeRequest* request, Shell& shell, const std::string& path, const char* method) {
  // Built on the first page request and reused for the run, so a later change of shell.development
  // would not reach it.
  static const std::string csp = config::content_security_policy(shell.development);
  std::string m = method ? method : "GET";
  if (m != "GET" && m != "HEAD") {
    finish_request(request, PageAnswer{405, "text/plain; charset=utf-8", "Método no permitido.", {}, false},
                   shell.development);
    return;
  }
  gint64 started = g_get_monotonic_time();
  auto asset = shell.parts.assets ? find_asset(*shell.parts.assets, path) : std::nullopt;
  if (!asset) {
    GBytes* body = g_bytes_new_static("No encontrado.", sizeof("No encontrado.") - 1);
    answer(request, 404, "text/plain; charset=utf-8", body, &csp, shell.development);
    return;
  }
  if (paint_report_requested()) {
    report_time("asset", asset->path + " " + std::to_string(g_get_monotonic_time() - started) + "us " +
                             std::to_string(asset->data.size()) + "B");
  }
  // The file's bytes live for the whole run: the answer reads them where they are.
  answer(request, 200, asset->content_type, g_bytes_new_static(asset->data.data(), asset->data.size()), &csp,
         shell.development);
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, PageAnswer page, bool development) {
  GBytes* body = page.binary ? bytes_taking(std::move(page.bytes)) : bytes_taking(std::move(page.text));
  answer(request, page.status, page.content_type, body, nullptr, development);
}

// The order of the checks matters: page files are served first without a caller check, then come
// the caller, the method and the route. A disallowed caller thus gets `forbidden` whether or not
// the command exists, and the body is read only once a call has passed them all.
void handle_scheme_request(WebKitURISchemeRequest* request, Shell& shell) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  Route route = classify(path ? path : "/");
  if (route.kind == Route::Kind::Page) {
    serve_page_file(request, shell, route.name, method);
    return;
  }

  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // The Origin header may be absent, so the address of the view's page is passed as well; an
  // unknown one becomes empty text.
  if (!caller_allowed(origin ? std::optional<std::string_view>(origin) : std::nullopt, page_uri ? page_uri : "",
                      shell.development)) {
    std::fprintf(stderr, "[shell] llamada rechazada desde un origen ajeno: %s\n", origin ? origin : (page_uri ? page_uri : "?"));
    finish_request(request, PageAnswer::forbidden(), shell.development);
    return;
  }
  if (!method || std::string_view(method) != "POST") {
    finish_request(request, PageAnswer::refused({audio::ErrorCode::invalid_argument, wrong_method_text()}),
                   shell.development);
    return;
  }
  if (route.kind == Route::Kind::Unknown) {
    finish_request(request, PageAnswer::refused({audio::ErrorCode::unknown_command, unknown_route_text()}),
                   shell.development);
    return;
  }

  std::string body = read_body(request);

  // The answer may come from any thread; it is finished on the main thread.
  g_object_ref(request);
  // Copied so that the reply does not need the shell when it runs later. reply_main must run
  // exactly once: it releases the reference taken above, and a second call would finish and unref
  // the request again.
  bool development = shell.development;
  auto reply_main = [request, development](PageAnswer page) {
    finish_request(request, std::move(page), development);
    g_object_unref(request);
  };

  if (route.kind == Route::Kind::Shell) {
    run_shell_operation(shell, route.name, body, reply_main);
    return;
  }
  dispatch_command(shell, route.name, std::move(body), reply_main);
}

// The router's answer is queued for the main loop, but without a router the refusal goes to
// `reply` directly, so this must be called on the main thread.
void dispatch_command(Shell& shell, const std::string& command, std::string body,
                      std::function<void(PageAnswer)> reply) {
  // The router checks the arguments against its command table; the shell does not look at them.
  if (!shell.router) return reply(PageAnswer::refused(audio::unknown_call(command)));
  // A call with no body counts as one with no arguments: "" becomes "{}".
  shell.router->dispatch(command, body.empty() ? std::string_view("{}") : std::string_view(body),
                         [reply = std::move(reply)](CommandAnswer answer) {
                           reply_on_main_thread(reply, PageAnswer::from(std::move(answer)));
                         });
}

// The call is queued even when made on the main thread, so `reply` runs in a later turn of the
// loop and not inside the caller.
void reply_on_main_thread(std::function<void(PageAnswer)> reply, PageAnswer page) {
  struct Pending {
    std::function<void(PageAnswer)> reply;
    PageAnswer page;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Takes ownership, so the pending call is freed after its single run.
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        p->reply(std::move(p->page));
        return G_SOURCE_REMOVE;
      },
      new Pending{std::move(reply), std::move(page)}, nullptr);
}

}  // namespace quorella::shell
