#include "shell/page_engine.hpp"

#include <glib.h>

#include <iterator>

namespace quorella::shell {
namespace {

struct EngineOption {
  const char* variable;
  const char* value;
};
constexpr EngineOption kEngineOptions[] = {
    {"JSC_useJIT", "false"},
};

// Which of kEngineOptions this process set itself (not the user's environment).
bool set_here[std::size(kEngineOptions)] = {};

}  // namespace

void apply_page_engine_options() {
  for (std::size_t i = 0; i < std::size(kEngineOptions); ++i) {
    if (g_getenv(kEngineOptions[i].variable)) continue;
    set_here[i] = g_setenv(kEngineOptions[i].variable, kEngineOptions[i].value, FALSE);
  }
}

bool page_engine_options_applied() {
  for (bool set : set_here) {
    if (set) return true;
  }
  return false;
}

void keep_page_engine_options_out(GAppLaunchContext* context) {
  for (std::size_t i = 0; i < std::size(kEngineOptions); ++i) {
    if (set_here[i]) g_app_launch_context_unsetenv(context, kEngineOptions[i].variable);
  }
}

}  // namespace quorella::shell
