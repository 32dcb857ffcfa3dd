// The web context of the run: the page's storage under the data folder, the app scheme, no
// downloads, the web process's extension, and WebDriver automation when asked for.
#include <webkit2/webkit2.h>

#include <string>

#include "config/identity.hpp"
#include "config/links.hpp"
#include "shell/shell.hpp"

namespace quorella::shell {
namespace {

// The pointer is the Shell given at registration, with no destroy function, so the Shell must
// outlive the context's requests.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  handle_scheme_request(request, *static_cast<Shell*>(data));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// ----- automation (WebKitWebDriver) --------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // Under automation show_window does nothing, so the window is made here, on the driver's first
  // request; create_window fills shell.view. Later requests get the same view while it exists.
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.view) create_window(shell);
  // The hold is released only once the window exists to keep the application running, and the flag
  // makes sure it is released just once.
  if (shell.holding) {
    shell.holding = false;
    g_application_release(G_APPLICATION(shell.app));
  }
  return shell.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kPackageName).c_str());
  webkit_application_info_set_version(info, config::kVersionMajor, config::kVersionMinor, config::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  // Passes the Shell on, so that the session's request for a view can reach it.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

// Must run before the first view is made, since create_web_view reads shell.context.
void create_web_context(Shell& shell) {
  std::string web_dir = shell.data_dir + "/webview";
  // The cache sits inside the storage folder: a data_dir of /d gives /d/webview and
  // /d/webview/cache.
  std::string cache_dir = web_dir + "/cache";
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", web_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  shell.context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(config::kAppScheme);
  webkit_web_context_register_uri_scheme(shell.context, scheme.c_str(), on_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
  // Makes WebKit treat pages of the app scheme as a secure origin, as it does https ones.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  g_signal_connect(shell.context, "download-started", G_CALLBACK(on_download_started), nullptr);
  prepare_native_lane(shell);
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(shell.context, TRUE);
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
}

}  // namespace quorella::shell
