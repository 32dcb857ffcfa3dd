// The app's extension of the web process: gives the app's own page `window.quorellaNative`,
// which carries engine commands to the app as WebKit messages and turns raw answers, handed over
// as a shared-memory file, into ArrayBuffers in one read; and dispatches the events the app sends
// to the page's listeners (see lane_protocol.hpp).
//
// Only the main frame of a page of the app's own origins (given by the app when the web process
// starts) gets the object and the events; the app checks the page again when a call arrives.
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shell/lane_protocol.hpp"
#include "shell/origin.hpp"

namespace {

using namespace quorella::shell;

std::vector<std::string> g_origins;  // the app's page origins, set once at start

bool page_allowed(const char* uri) {
  if (!uri) return false;
  for (const auto& origin : g_origins) {
    if (same_origin(uri, origin)) return true;
  }
  return false;
}

// The page's side, given the native `send`; defines window.quorellaNative and answers with the
// function that dispatches one event to the page's listeners (bound to the window's own
// dispatchEvent and CustomEvent as they are before any page script runs). A failed call rejects
// with an Error whose message is the native side's Spanish text and whose `code` is its code
// (docs/bridge.md).
constexpr const char* kPageSide = R"JS((function (send) {
  "use strict";
  const dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  const Custom = CustomEvent;
  let next = 0;
  const pending = new Map();
  const settle = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) return call.resolve(value);
    const refusal = value && typeof value === "object" ? value : { code: "internal", message: String(value) };
    call.reject(Object.assign(new Error(String(refusal.message)), { code: String(refusal.code) }));
  };
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve, reject });
    try {
      send(id, String(command), JSON.stringify(args ?? {}), settle);
    } catch (error) {
      pending.delete(id);
      reject(Object.assign(new Error(String(error && error.message ? error.message : error)), { code: "internal" }));
    }
  });
  Object.defineProperty(window, "quorellaNative", {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
  return (event, payload) => { dispatch(new Custom("quorella-bridge-event", { detail: { event, payload } })); };
}))JS";

// The page data key of the function that dispatches an event in the page's current document.
constexpr const char* kDispatchKey = "quorella-dispatch";

struct PendingCall {
  double id;
  JSCValue* settle;  // owned
};

void settle(PendingCall& call, bool ok, JSCValue* value) {
  g_autoptr(JSCValue) result = jsc_value_function_call(call.settle, G_TYPE_DOUBLE, call.id, G_TYPE_BOOLEAN,
                                                       ok ? TRUE : FALSE, JSC_TYPE_VALUE, value, G_TYPE_NONE);
}

void settle_text(PendingCall& call, bool ok, const std::string& text) {
  JSCContext* context = jsc_value_get_context(call.settle);
  g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
  settle(call, ok, value);
}

// The answer's bytes in a new ArrayBuffer of the page, read straight from the shared file.
// (The engine's own heap must hold the buffer: buffers over outside memory are not allowed in
// the web process.)
JSCValue* array_buffer_from(JSCContext* context, int fd, std::string& error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = std::string("No se pudo leer la respuesta: ") + std::strerror(errno);
    return nullptr;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  std::string make = "new ArrayBuffer(" + std::to_string(size) + ")";
  g_autoptr(JSCValue) buffer = jsc_context_evaluate(context, make.c_str(), -1);
  gsize length = 0;
  auto* data = static_cast<char*>(buffer && jsc_value_is_array_buffer(buffer)
                                      ? jsc_value_array_buffer_get_data(buffer, &length)
                                      : nullptr);
  if (!data && size > 0) {
    jsc_context_clear_exception(context);
    error = "No hay memoria para la respuesta.";
    return nullptr;
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("No se pudo leer la respuesta: ") + (n < 0 ? std::strerror(errno) : "datos incompletos");
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<JSCValue*>(g_steal_pointer(&buffer));
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    settle_text(*call, false, std::string("La aplicación no respondió: ") + (error ? error->message : "?"));
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(lane::kAnswerSignature))) {
      settle_text(*call, false, "La aplicación dio una respuesta ilegible.");
    } else {
      guint32 status = 0;
      const char* type = nullptr;
      const char* text = nullptr;
      gint32 handle = -1;
      g_variant_get(params, "(u&s&sh)", &status, &type, &text, &handle);
      JSCContext* context = jsc_value_get_context(call->settle);
      if (status != 200) {
        // The answer's body is the refusal {"code","message"}.
        g_autoptr(JSCValue) refusal = jsc_value_new_from_json(context, text);
        if (refusal && jsc_value_is_object(refusal)) {
          settle(*call, false, refusal);
        } else {
          settle_text(*call, false, text);
        }
      } else if (handle >= 0) {
        GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
        int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
        std::string failure = "La respuesta llegó sin sus datos.";
        g_autoptr(JSCValue) buffer = fd >= 0 ? array_buffer_from(context, fd, failure) : nullptr;
        if (fd >= 0) close(fd);
        if (buffer) {
          settle(*call, true, buffer);
        } else {
          settle_text(*call, false, failure);
        }
      } else {
        g_autoptr(JSCValue) value = jsc_value_new_from_json(context, text);
        if (value) {
          settle(*call, true, value);
        } else {
          settle_text(*call, false, "La aplicación dio una respuesta ilegible.");
        }
      }
    }
  }
  g_object_unref(call->settle);
  delete call;
}

// window.quorellaNative's native half: send(id, command, argsJson, settle).
void send_call(double id, const char* command, const char* args, JSCValue* settle_fn, gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(data);
  auto* call = new PendingCall{id, JSC_VALUE(g_object_ref(settle_fn))};
  WebKitUserMessage* message =
      webkit_user_message_new(lane::kCallMessage, g_variant_new(lane::kCallSignature, command ? command : "",
                                                                args ? args : "{}"));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // A new document: events go only to one of the app's own.
  g_object_set_data(G_OBJECT(page), kDispatchKey, nullptr);
  if (!page_allowed(webkit_frame_get_uri(frame))) return;
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) send = jsc_value_new_function(context, nullptr, G_CALLBACK(send_call), page, nullptr, G_TYPE_NONE,
                                                    4, G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) install = jsc_context_evaluate(context, kPageSide, -1);
  g_autoptr(JSCValue) dispatch = jsc_value_function_call(install, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_warning("quorellaNative: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
    return;
  }
  if (dispatch && jsc_value_is_function(dispatch)) {
    g_object_set_data_full(G_OBJECT(page), kDispatchKey, g_object_ref(dispatch), g_object_unref);
  }
}

// The app's events, in order, to the listeners of the page's current document.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != lane::kEventsMessage) return FALSE;
  auto* dispatch = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kDispatchKey));
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!dispatch || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(lane::kEventsSignature))) return TRUE;
  g_object_ref(dispatch);  // a listener may navigate and so drop the page's reference
  JSCContext* context = jsc_value_get_context(dispatch);
  GVariantIter events;
  g_variant_iter_init(&events, params);
  const char* name = nullptr;
  const char* payload_json = nullptr;
  while (g_variant_iter_next(&events, "(&s&s)", &name, &payload_json)) {
    g_autoptr(JSCValue) payload = jsc_value_new_from_json(context, payload_json);
    if (!payload) {
      jsc_context_clear_exception(context);
      continue;
    }
    g_autoptr(JSCValue) done =
        jsc_value_function_call(dispatch, G_TYPE_STRING, name, JSC_TYPE_VALUE, payload, G_TYPE_NONE);
    jsc_context_clear_exception(context);
  }
  g_object_unref(dispatch);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* user_data) {
  auto* origins = const_cast<GVariant*>(user_data);
  if (origins && g_variant_is_of_type(origins, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    g_autofree const gchar** list = g_variant_get_strv(origins, &count);
    for (gsize i = 0; i < count; ++i) g_origins.emplace_back(list[i]);
  }
  if (g_origins.empty()) return;  // started by someone else: offer nothing
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
