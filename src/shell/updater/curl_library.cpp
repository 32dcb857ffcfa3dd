/*
 * Fills a table of function pointers from libcurl at the first call and gives every caller that
 * same table. Each symbol is looked up by name, then the library's global set-up runs, and the
 * table is returned only when both have succeeded. The library is left open, since the pointers
 * are valid only while it is loaded.
 */
#include "shell/updater/curl_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace quorella::updater {
namespace {

// The library's name for the dynamic loader: its soname, unchanged since libcurl 7.16.
constexpr const char* kLibrary = "libcurl.so.4";

// F comes from the table's field, so the cast gives the pointer the type declared in curl.h; a
// missing symbol leaves the slot null.
template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

const Curl* open_library() {
  // RTLD_NOW resolves the library's own symbols here, so an unusable one fails now and not in the
  // middle of a transfer.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "[http] no se pudo cargar %s: %s\n", kLibrary, dlerror());
    return nullptr;
  }
  static Curl api{};
  const bool bound = bind(library, "curl_easy_init", api.easy_init) &&
                     bind(library, "curl_easy_setopt", api.easy_setopt) &&
                     bind(library, "curl_easy_perform", api.easy_perform) &&
                     bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
                     bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
                     bind(library, "curl_easy_strerror", api.easy_strerror) &&
                     bind(library, "curl_slist_append", api.slist_append) &&
                     bind(library, "curl_slist_free_all", api.slist_free_all) &&
                     bind(library, "curl_url", api.url) && bind(library, "curl_url_set", api.url_set) &&
                     bind(library, "curl_url_get", api.url_get) &&
                     bind(library, "curl_url_cleanup", api.url_cleanup) && bind(library, "curl_free", api.free);
  using GlobalInit = decltype(&::curl_global_init);
  GlobalInit global_init = nullptr;
  if (!bound || !bind(library, "curl_global_init", global_init)) {
    std::fprintf(stderr, "[http] %s no ofrece las funciones esperadas\n", kLibrary);
    return nullptr;
  }
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "[http] %s no se pudo preparar\n", kLibrary);
    return nullptr;
  }
  return &api;
}

}  // namespace

const Curl* curl() {
  // The language runs this initializer once even when threads race for it. A failure is kept too:
  // later calls return the same nullptr without a new attempt.
  static const Curl* const api = open_library();
  return api;
}

}  // namespace quorella::updater
