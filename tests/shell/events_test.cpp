#include "shell/events.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace quorella::shell {
namespace {

TEST(Events, PayloadReachesThePageAsPlainJson) {
  struct Case {
    const char* given;
    const char* sent;  // empty: not JSON, dropped
  };
  const Case cases[] = {
      {R"({"seconds":1.5,"elapsedSeconds":2.0})", R"({"seconds":1.5,"elapsedSeconds":2.0})"},
      // Text that could end a script is escaped; member order is kept.
      {"{\"message\":\"a\\\"</script>\\u2028\",\"kind\":\"info\"}", R"({"message":"a\"</script>\u2028","kind":"info"})"},
      {"{\"city\":\"Valencia\xC3\xA1\"}", R"({"city":"Valencia\u00e1"})"},
      {R"(["quorella-desktop://a"])", R"(["quorella-desktop://a"])"},
      {"{not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(page_json(c.given), c.sent) << c.given;
  EXPECT_EQ(event_script("recording-tick", R"({"seconds":1.5})"),
            R"js(window.dispatchEvent(new CustomEvent("quorella-bridge-event",{detail:{event:"recording-tick",payload:{"seconds":1.5}}}));)js");
  EXPECT_EQ(event_script("x", "{not json"), "");
}

TEST(Events, EngineThreadsDeliverInOrderOnTheMainThreadInBatches) {
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  std::vector<PageEvent> delivered;
  int batches = 0;
  std::thread::id main_id = std::this_thread::get_id();
  bool off_main = false;
  PageEvents events([&](std::vector<PageEvent> batch) {
    off_main = off_main || std::this_thread::get_id() != main_id;
    ++batches;
    for (auto& event : batch) delivered.push_back(std::move(event));
  });
  constexpr int kEach = 200;
  std::thread a([&] { for (int i = 0; i < kEach; ++i) events.emit("recording-tick", "{\"n\": " + std::to_string(i) + "}"); });
  std::thread b([&] { for (int i = 0; i < kEach; ++i) events.emit("recording-notice", "{\"n\":" + std::to_string(i) + "}"); });
  a.join();
  b.join();
  events.emit("recording-failed", "{not json");  // dropped
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_release(context);
  EXPECT_FALSE(off_main);
  ASSERT_EQ(delivered.size(), 2u * kEach);
  // Events waiting together go in one batch.
  EXPECT_LT(batches, 2 * kEach);
  // Per thread the order holds, each payload re-serialised.
  int next_tick = 0, next_notice = 0;
  for (auto& e : delivered) {
    int& next = e.name == "recording-tick" ? next_tick : next_notice;
    EXPECT_EQ(e.payload, "{\"n\":" + std::to_string(next) + "}") << e.name;
    ++next;
  }
}

TEST(Events, NothingIsDeliveredAfterClose) {
  int delivered = 0;
  PageEvents events([&](std::vector<PageEvent>) { ++delivered; });
  events.emit("recording-tick", "{}");
  events.close();
  events.emit("recording-tick", "{}");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace quorella::shell
