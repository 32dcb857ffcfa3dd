// The app's side of the native lane (lane_protocol.hpp): the web process loads the app's
// extension from a folder next to the executable, and the commands it sends arrive here as
// messages of the web view; they run through the same router as the app scheme's, and raw
// answers travel back as a sealed memfd that the page maps instead of reading it piece by piece.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/links.hpp"
#include "shell/lane_protocol.hpp"
#include "shell/shell.hpp"

namespace quorella::shell {
namespace {

namespace fs = std::filesystem;

// The extension's folder: the one the caller chose, else next to the executable (build tree),
// else where the install puts it.
std::string find_extension_dir(const std::string& chosen) {
  auto has_module = [](const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / lane::kExtensionFile, ec);
  };
  if (!chosen.empty()) return has_module(chosen) ? chosen : std::string();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const fs::path& dir : {exe.parent_path() / "web-extensions", exe.parent_path() / "../lib/quorella/web-extensions"}) {
    if (has_module(dir)) return fs::weakly_canonical(dir, ec).string();
  }
  return {};
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A sealed anonymous file holding `bytes`; -1 (with errno) on failure.
int shared_copy(const std::vector<std::uint8_t>& bytes) {
  int fd = memfd_create("quorella-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!write_all(fd, bytes.data(), bytes.size()) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void send_answer(WebKitUserMessage* message, PageAnswer page) {
  WebKitUserMessage* reply = nullptr;
  if (page.binary) {
    int fd = shared_copy(page.bytes);
    if (fd < 0) {
      page = PageAnswer::failed(
          {audio::ErrorCode::internal, std::string("No se pudo entregar la respuesta: ") + std::strerror(errno)});
    } else {
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
      reply = webkit_user_message_new_with_fd_list(
          lane::kAnswerMessage, g_variant_new(lane::kAnswerSignature, page.status, page.content_type.c_str(), "", 0),
          fds);
      g_object_unref(fds);
    }
  }
  if (!reply) {
    reply = webkit_user_message_new(lane::kAnswerMessage, g_variant_new(lane::kAnswerSignature, page.status,
                                                                        page.content_type.c_str(),
                                                                        page.text.c_str(), -1));
  }
  webkit_user_message_send_reply(message, reply);  // floating reply: the message takes it
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (std::string_view(webkit_user_message_get_name(message)) != lane::kCallMessage) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* page_uri = webkit_web_view_get_uri(view);
  if (!caller_allowed(std::nullopt, page_uri ? page_uri : "", shell.development)) {
    std::fprintf(stderr, "[shell] llamada rechazada desde un origen ajeno: %s\n", page_uri ? page_uri : "?");
    send_answer(message, PageAnswer::forbidden());
    return TRUE;
  }
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(lane::kCallSignature))) {
    send_answer(message, PageAnswer::refused({audio::ErrorCode::unknown_command, unknown_route_text()}));
    return TRUE;
  }
  const char* command = nullptr;
  const char* args = nullptr;
  g_variant_get(params, "(&s&s)", &command, &args);
  Route route = classify(std::string("/__ipc/") + command);
  if (route.kind != Route::Kind::Command) {
    send_answer(message, PageAnswer::refused({audio::ErrorCode::unknown_command, unknown_route_text()}));
    return TRUE;
  }
  g_object_ref(message);
  dispatch_command(shell, route.name, args, [message](PageAnswer page) {
    send_answer(message, std::move(page));
    g_object_unref(message);
  });
  return TRUE;
}

}  // namespace

void prepare_native_lane(Shell& shell) {
  std::string dir = find_extension_dir(shell.parts.web_extensions_dir);
  if (dir.empty()) {
    std::fprintf(stderr, "[shell] sin la extensión de la página: los datos grandes irán por el esquema de la app\n");
    return;
  }
  std::vector<const char*> origins{config::kAppOrigin.data()};
  if (shell.development) origins.push_back(config::kDevServerOrigin.data());
  shell.page_extension = true;
  webkit_web_context_set_web_extensions_directory(shell.context, dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      shell.context, g_variant_new_strv(origins.data(), static_cast<gssize>(origins.size())));
}

void attach_native_lane(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &shell);
}

}  // namespace quorella::shell
