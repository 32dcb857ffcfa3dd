#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "shell/page_engine.hpp"

namespace quorella::shell {
namespace {

// What a program launched through `context` would find in its environment for `name`.
std::string launched_value(GAppLaunchContext* context, const char* name) {
  g_auto(GStrv) env = g_app_launch_context_get_environment(context);
  const char* value = g_environ_getenv(env, name);
  return value ? value : "<unset>";
}

// Whether the environment a restarted image gets holds `entry` ("NAME=value").
bool restart_keeps(const std::string& entry) {
  const auto environment = environment_without_page_engine_options();
  return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

// ctest runs each case in a process of its own; run whole, the user's case must come first
// (the options are set once per process).
TEST(PageEngine, TheUsersOwnSettingStaysAndIsPassedOn) {
  ASSERT_EQ(setenv("JSC_useJIT", "true", 1), 0);
  ASSERT_EQ(unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), 0);
  ASSERT_EQ(unsetenv("Malloc"), 0);
  apply_page_engine_options();
  EXPECT_STREQ(g_getenv("JSC_useJIT"), "true");
  EXPECT_EQ(page_engine_options_applied(), "gpu-painting,system-allocator");  // only those the user left unset
  g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
  keep_page_engine_options_out(context);
  EXPECT_EQ(launched_value(context, "JSC_useJIT"), "true");
  EXPECT_EQ(launched_value(context, "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "<unset>");
  EXPECT_TRUE(restart_keeps("JSC_useJIT=true"));
}

TEST(PageEngine, SetForTheWebProcessButNotForLaunchedPrograms) {
  ASSERT_EQ(unsetenv("JSC_useJIT"), 0);
  ASSERT_EQ(unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), 0);
  ASSERT_EQ(unsetenv("Malloc"), 0);
  ASSERT_EQ(setenv("QUORELLA_TEST_KEPT", "1", 1), 0);
  apply_page_engine_options();
  EXPECT_STREQ(g_getenv("JSC_useJIT"), "false");
  EXPECT_STREQ(g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
  EXPECT_STREQ(g_getenv("Malloc"), "1");
  EXPECT_EQ(page_engine_options_applied(), "jit,gpu-painting,system-allocator");
  g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
  keep_page_engine_options_out(context);
  EXPECT_EQ(launched_value(context, "JSC_useJIT"), "<unset>");
  EXPECT_EQ(launched_value(context, "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "<unset>");
  EXPECT_EQ(launched_value(context, "Malloc"), "<unset>");
  EXPECT_EQ(launched_value(context, "QUORELLA_TEST_KEPT"), "1");  // the rest of the environment goes on
  // A restart hands the new image the user's environment, so it sets the options as its own again.
  EXPECT_FALSE(restart_keeps("JSC_useJIT=false"));
  EXPECT_FALSE(restart_keeps("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"));
  EXPECT_FALSE(restart_keeps("Malloc=1"));
  EXPECT_TRUE(restart_keeps("QUORELLA_TEST_KEPT=1"));
}

TEST(PageEngine, TheBenchmarkCanKeepOneAtItsDefault) {
  ASSERT_EQ(unsetenv("JSC_useJIT"), 0);
  ASSERT_EQ(unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), 0);
  ASSERT_EQ(unsetenv("Malloc"), 0);
  apply_page_engine_options([](std::string_view name) { return name == "jit"; });
  EXPECT_EQ(g_getenv("JSC_useJIT"), nullptr);
  EXPECT_STREQ(g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
  EXPECT_EQ(page_engine_options_applied(), "gpu-painting,system-allocator");
}

}  // namespace
}  // namespace quorella::shell
