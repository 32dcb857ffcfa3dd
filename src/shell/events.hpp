// Events from engine threads to the page. `emit` may be called from any thread; the events are
// queued in order and delivered on the main thread to every listener of the page, by running the
// script of `event_script` in the web view.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "audio/commands/router.hpp"

namespace quorella::shell {

// The script that dispatches one event to the page's listeners (docs/bridge.md). `payload_json`
// is re-serialised so that the script carries plain JSON whatever the caller passed; an invalid
// payload yields an empty script.
std::string event_script(std::string_view event, std::string_view payload_json);

// Lifetime: created before the router and destroyed after it (the router's threads call emit).
class PageEvents final : public EventSink {
 public:
  using Deliver = std::function<void(const std::string& script)>;

  // `deliver` runs on the main thread; it may be replaced (main thread only) until the loop runs.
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
  std::deque<std::string> queue_;
  bool flush_scheduled_ = false;
  bool closed_ = false;
  unsigned source_ = 0;
};

}  // namespace quorella::shell
