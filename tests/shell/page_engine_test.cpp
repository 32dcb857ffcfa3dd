#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/page_engine.hpp"

namespace quorella::shell {
namespace {

// What a program launched through `context` would find in its environment for `name`.
std::string launched_value(GAppLaunchContext* context, const char* name) {
  g_auto(GStrv) env = g_app_launch_context_get_environment(context);
  const char* value = g_environ_getenv(env, name);
  return value ? value : "<unset>";
}

// ctest runs each case in a process of its own; run whole, the user's case must come first
// (the options are set once per process).
TEST(PageEngine, TheUsersOwnSettingStaysAndIsPassedOn) {
  ASSERT_EQ(setenv("JSC_useJIT", "true", 1), 0);
  apply_page_engine_options();
  EXPECT_STREQ(g_getenv("JSC_useJIT"), "true");
  EXPECT_FALSE(page_engine_options_applied());
  g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
  keep_page_engine_options_out(context);
  EXPECT_EQ(launched_value(context, "JSC_useJIT"), "true");
}

TEST(PageEngine, SetForTheWebProcessButNotForLaunchedPrograms) {
  ASSERT_EQ(unsetenv("JSC_useJIT"), 0);
  ASSERT_EQ(setenv("QUORELLA_TEST_KEPT", "1", 1), 0);
  apply_page_engine_options();
  EXPECT_STREQ(g_getenv("JSC_useJIT"), "false");
  EXPECT_TRUE(page_engine_options_applied());
  g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
  keep_page_engine_options_out(context);
  EXPECT_EQ(launched_value(context, "JSC_useJIT"), "<unset>");
  EXPECT_EQ(launched_value(context, "QUORELLA_TEST_KEPT"), "1");  // the rest of the environment goes on
}

}  // namespace
}  // namespace quorella::shell
