/*
 * Sets a fixed table of environment variables for the web process to inherit and remembers, row by
 * row, which ones this process set. The listing and both filters go by that record, so before
 * apply_page_engine_options() has run they name and remove nothing.
 */
#include "shell/page_engine.hpp"

#include <glib.h>

#include <cstring>
#include <iterator>

extern char** environ;

namespace quorella::shell {
namespace {

struct EngineOption {
  const char* name;  // as the benchmark names it
  const char* variable;
  const char* value;
};
constexpr EngineOption kEngineOptions[] = {
    {"jit", "JSC_useJIT", "false"},
    {"gpu-painting", "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
    {"system-allocator", "Malloc", "1"},
};

// Which of kEngineOptions this process set itself (not the user's environment).
bool set_here[std::size(kEngineOptions)] = {};

}  // namespace

void apply_page_engine_options(bool (*keeps_default)(std::string_view name)) {
  for (std::size_t i = 0; i < std::size(kEngineOptions); ++i) {
    if (g_getenv(kEngineOptions[i].variable) || (keeps_default && keeps_default(kEngineOptions[i].name))) continue;
    // With FALSE, g_setenv() also reports success for a variable that already exists, so the
    // g_getenv() test above is what keeps a user's own value, even an empty one, from being marked
    // as set here.
    set_here[i] = g_setenv(kEngineOptions[i].variable, kEngineOptions[i].value, FALSE);
  }
}

std::string page_engine_options_applied() {
  std::string names;
  for (std::size_t i = 0; i < std::size(kEngineOptions); ++i) {
    if (!set_here[i]) continue;
    names += names.empty() ? "" : ",";
    names += kEngineOptions[i].name;
  }
  return names;
}

void keep_page_engine_options_out(GAppLaunchContext* context) {
  for (std::size_t i = 0; i < std::size(kEngineOptions); ++i) {
    if (set_here[i]) g_app_launch_context_unsetenv(context, kEngineOptions[i].variable);
  }
}

std::vector<std::string> environment_without_page_engine_options() {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry; ++entry) {
    bool ours = false;
    for (std::size_t i = 0; i < std::size(kEngineOptions) && !ours; ++i) {
      const std::size_t length = std::strlen(kEngineOptions[i].variable);
      // The '=' test makes the name match whole: "Malloc=1" is dropped, but "MallocX=1" has 'X' at
      // index 6 and stays.
      ours = set_here[i] && std::strncmp(*entry, kEngineOptions[i].variable, length) == 0 && (*entry)[length] == '=';
    }
    if (!ours) kept.emplace_back(*entry);
  }
  return kept;
}

}  // namespace quorella::shell
