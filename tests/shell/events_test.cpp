#include "shell/events.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace quorella::shell {
namespace {

TEST(Events, ScriptCarriesNameAndPayloadAsJson) {
  EXPECT_EQ(event_script("recording-tick", R"({"seconds":1.5,"elapsedSeconds":2.0})"),
            R"js(window.dispatchEvent(new CustomEvent("quorella-bridge-event",{detail:{event:"recording-tick",payload:{"seconds":1.5,"elapsedSeconds":2.0}}}));)js");
  // Text that could end the script is escaped; member order is kept.
  std::string s = event_script("recording-notice", "{\"message\":\"a\\\"</script>\\u2028\",\"kind\":\"info\"}");
  EXPECT_NE(s.find(R"("message":"a\"</script>\u2028","kind":"info")"), std::string::npos) << s;
  EXPECT_EQ(event_script("x", "{not json"), "");
}

TEST(Events, EngineThreadsDeliverInOrderOnTheMainThread) {
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  std::vector<std::string> delivered;
  std::thread::id main_id = std::this_thread::get_id();
  bool off_main = false;
  PageEvents events([&](const std::string& script) {
    off_main = off_main || std::this_thread::get_id() != main_id;
    delivered.push_back(script);
  });
  constexpr int kEach = 200;
  std::thread a([&] { for (int i = 0; i < kEach; ++i) events.emit("recording-tick", "{\"n\":" + std::to_string(i) + "}"); });
  std::thread b([&] { for (int i = 0; i < kEach; ++i) events.emit("recording-notice", "{\"n\":" + std::to_string(i) + "}"); });
  a.join();
  b.join();
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_release(context);
  EXPECT_FALSE(off_main);
  ASSERT_EQ(delivered.size(), 2u * kEach);
  // Per thread the order holds.
  int next_tick = 0, next_notice = 0;
  for (auto& s : delivered) {
    bool tick = s.find("recording-tick") != std::string::npos;
    int& next = tick ? next_tick : next_notice;
    EXPECT_NE(s.find("{\"n\":" + std::to_string(next) + "}"), std::string::npos) << s;
    ++next;
  }
}

TEST(Events, NothingIsDeliveredAfterClose) {
  int delivered = 0;
  PageEvents events([&](const std::string&) { ++delivered; });
  events.emit("recording-tick", "{}");
  events.close();
  events.emit("recording-tick", "{}");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace quorella::shell
