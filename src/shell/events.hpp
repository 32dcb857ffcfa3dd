// Events from engine threads to the page. `emit` may be called from any thread; the events are
// queued in order and handed over on the main thread, all those waiting in one batch, to be
// dispatched to every listener of the page (docs/bridge.md).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/commands/router.hpp"

namespace quorella::shell {

// One event for the page: its name and its payload as plain JSON text.
struct PageEvent {
  std::string name;
  std::string payload;
};

// `payload_json` re-serialised as plain ASCII JSON (member order kept), so that whatever the
// caller passed the page receives JSON; empty when it is not JSON.
std::string page_json(std::string_view payload_json);

// The script that dispatches one event to the page's listeners, for pages reached without the
// app's extension. An invalid payload yields an empty script.
std::string event_script(std::string_view event, std::string_view payload_json);

// Lifetime: created before the router and destroyed after it (the router's threads call emit).
class PageEvents final : public EventSink {
 public:
  using Deliver = std::function<void(std::vector<PageEvent> batch)>;

  // `deliver` runs on the main thread with the events emitted since the last batch, in order.
  explicit PageEvents(Deliver deliver);
  ~PageEvents() override;
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  void emit(std::string_view event, std::string payload_json) override;

  // Main thread: events emitted after this are dropped (the window is gone).
  void close();

 private:
  static int flush_cb(void* self);
  void flush();

  Deliver deliver_;
  std::mutex mutex_;
  std::vector<PageEvent> queue_;
  bool flush_scheduled_ = false;
  bool closed_ = false;
  unsigned source_ = 0;
};

}  // namespace quorella::shell
