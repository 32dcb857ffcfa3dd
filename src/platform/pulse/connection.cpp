/*
 * Runs a PulseAudio client on its own loop thread and answers engine threads' questions
 * synchronously. The loop thread holds the mutex while it dispatches callbacks and releases it in
 * poll_loop while waiting, so both sides share the same state. A query takes Lock, lets
 * context_locked connect or reconnect, sends its request with an Answer on its stack, and sleeps
 * in wait_locked until a callback signals. A repeating tick checks the record streams and wakes
 * waiters so they notice their deadlines. While streams run undisturbed, poll_loop gathers their
 * wake-ups into periodic drains.
 */
#include "platform/pulse/connection.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "audio/capture/source.hpp"
#include "platform/pulse/record_stream.hpp"

namespace quorella::audio::pulse {

namespace {

// Also bounds how late a deadline is noticed: wait_locked has no timeout of its own, so a waiter
// with no answer rechecks the clock only when a tick or another signal wakes it.
constexpr auto kTick = std::chrono::milliseconds(250);
// Applies to each wait separately. A query that has to connect, subscribe and then ask can take
// about three times this, some 9 seconds, before it fails.
constexpr auto kAnswerTimeout = std::chrono::seconds(3);
constexpr std::string_view kNoAnswer = "el servidor de sonido no respondió a tiempo";

// Time events take an absolute wall-clock time, so the tick is added to the current time in
// microseconds: 250 ms becomes 250000.
void arm(pa_mainloop_api* api, pa_time_event* e) {
  timeval tv{};
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, std::chrono::duration_cast<std::chrono::microseconds>(kTick).count());
  api->time_restart(e, &tv);
}

std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Waits for a query started with `op` to set `done`; gives up at the deadline or when the
// operation ends without an answer (the context failed and cancelled it).
std::expected<void, std::string> wait_for(Connection& c, pa_operation* op, const bool& done) {
  // A null operation means the request was never sent, so no callback will come and waiting would
  // be pointless.
  if (op == nullptr) return std::unexpected(c.last_error_locked());
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  // A plain bool is enough: the callback sets it on the loop thread with the mutex held, and this
  // thread reads it with the mutex held.
  while (!done) {
    if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Cancelling keeps the callback from running later, when the Answer it points to has left
      // the caller's stack.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return std::unexpected(std::string(kNoAnswer));
    }
    c.wait_locked();
  }
  pa_operation_unref(op);
  if (!done) return std::unexpected(c.last_error_locked());
  return {};
}

// Passed to the callbacks as their user pointer, so it must outlive the operation; wait_for sees
// to that. `done` ends the wait, while `found` tells whether `value` holds a real answer.
template <class T>
struct Answer {
  Connection* connection = nullptr;
  T value{};
  bool done = false;
  bool found = false;
};

SourceInfo to_source(const pa_source_info* i) {
  SourceInfo s;
  s.name = text(i->name);
  s.description = text(i->description);
  // An ordinary input has no sink behind it and carries the invalid index here.
  s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  s.spec = i->sample_spec;
  return s;
}

SinkInfo to_sink(const pa_sink_info* i) {
  SinkInfo s;
  s.name = text(i->name);
  s.description = text(i->description);
  s.monitor_source = text(i->monitor_source_name);
  return s;
}

std::string property(const pa_proplist* p, const char* key) {
  if (p == nullptr) return {};
  // A missing key, or a value that is not text, comes back as null and so becomes an empty string.
  return text(pa_proplist_gets(p, key));
}

SinkInputInfo to_sink_input(const pa_sink_input_info* i) {
  SinkInputInfo s;
  s.index = i->index;
  s.sink = i->sink;
  s.client = i->client;
  s.media = property(i->proplist, PA_PROP_MEDIA_NAME);
  // Streams without a media name property fall back to the name of the sink input itself.
  if (s.media.empty()) s.media = text(i->name);
  s.application = property(i->proplist, PA_PROP_APPLICATION_NAME);
  s.binary = property(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  s.pid = property(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  return s;
}

// A query answered by one item (by name or index): the item, or done without one.
template <class Info, class Out, Out (*convert)(const Info*)>
void one_item(pa_context*, const Info* i, int eol, void* p) {
  auto* ans = static_cast<Answer<Out>*>(p);
  // The item and the end arrive in separate calls. The item is only stored here; the closing call,
  // positive at the end or negative on error, wakes the waiter. An unknown name or index brings
  // the closing call alone, which leaves `found` false.
  if (eol == 0 && i != nullptr) {
    ans->value = convert(i);
    ans->found = true;
    return;
  }
  ans->done = true;
  ans->connection->signal();
}

// A query answered by a list: every item, found once the list ended without an error.
template <class Info, class Out, Out (*convert)(const Info*)>
void list_of(pa_context*, const Info* i, int eol, void* p) {
  auto* ans = static_cast<Answer<std::vector<Out>>*>(p);
  if (eol == 0) {
    if (i != nullptr) ans->value.push_back(convert(i));
    return;
  }
  // Zero items followed by a positive end is still a success, so an empty list is returned as an
  // empty vector and not as an error.
  ans->found = eol > 0;
  ans->done = true;
  ans->connection->signal();
}

// One query from an engine thread: `start(context, answer)` sends it with one of the callbacks
// above; the answer, or the server's error.
template <class T, class Start>
std::expected<T, std::string> query(Connection& c, Start start) {
  Connection::Lock lock(c);
  auto ctx = c.context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  Answer<T> a{&c};
  // The lock is held from before the request is sent until wait_for sleeps, so the callback cannot
  // signal before this thread is ready to hear it.
  auto waited = wait_for(c, start(*ctx, &a), a.done);
  if (!waited) return std::unexpected(waited.error());
  if (!a.found) return std::unexpected(c.last_error_locked());
  return std::move(a.value);
}

}  // namespace

std::chrono::milliseconds Connection::default_watchdog() {
  if (const char* v = std::getenv("QUORELLA_PULSE_WATCHDOG_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    // The whole text must be a number of at least 500: "1500" gives 1500 ms, while "400", "2s" and
    // an empty value fall through to 4 seconds.
    if (end != v && *end == '\0' && ms >= 500) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(4);
}

std::shared_ptr<Connection> Connection::create(std::string client_name, std::chrono::milliseconds watchdog) {
  return std::shared_ptr<Connection>(new Connection(std::move(client_name), watchdog));
}

Connection::Connection(std::string client_name, std::chrono::milliseconds watchdog)
    : client_name_(std::move(client_name)), watchdog_(watchdog) {
  loop_ = pa_mainloop_new();
  // A null loop_ marks a connection that could not be set up: context_locked then answers with an
  // error and the destructor has nothing to stop.
  if (loop_ == nullptr) return;
  // Installed before the thread starts, because this function is what releases the mutex during a
  // wait; with the default poll, engine threads could not get in.
  pa_mainloop_set_poll_func(loop_, &Connection::poll_loop, this);
  pa_mainloop_api* api = pa_mainloop_get_api(loop_);
  timeval tv{};
  pa_gettimeofday(&tv);
  tick_ = api->time_new(api, &tv, &Connection::on_tick, this);
  arm(api, tick_);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Undone in full, so that a null loop_ also covers a failed thread start and the destructor
    // does not join a thread that never ran.
    api->time_free(tick_);
    tick_ = nullptr;
    pa_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

Connection::~Connection() {
  if (loop_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    // The loop thread may be sleeping in either of two places: this wakes the paced wait on
    // called_, and the wakeup below ends a poll on descriptors.
    called_.notify_all();
    pa_mainloop_wakeup(loop_);
  }
  // Joined outside the block above, since the loop thread needs the mutex back before it can see
  // quit_ and leave.
  thread_.join();
  // The loop is stopped: everything below runs on this thread alone.
  pa_mainloop_api* api = pa_mainloop_get_api(loop_);
  if (tick_ != nullptr) api->time_free(tick_);
  // The context uses the loop's API, so it has to go before the loop is freed.
  drop_context_locked();
  pa_mainloop_free(loop_);
}

void Connection::run() {
  set_thread_name("quorella-pulse");
  // Held for the thread's whole life apart from the waits inside poll_loop, so callbacks
  // dispatched by an iteration already own the mutex and must not lock it again.
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
  }
}

// The loop's poll, called by the loop thread with the lock held; it lets go of the lock while it
// waits. While record streams run and no engine thread wants an answer, it first sleeps until
// the next drain (or the loop's next timer, or an engine thread taking the lock) and then looks
// without waiting, as long as something is there.
int Connection::poll_loop(struct pollfd* fds, unsigned long count, int timeout_ms, void* self) {
  auto* c = static_cast<Connection*>(self);
  int wait_ms = timeout_ms;
  const bool paced = !c->streams_.empty() && c->callers_ == 0 && !c->quit_ &&
                     std::chrono::steady_clock::now() >= c->settled_;
  // The last look found something, so look again at once; the first look that finds nothing ends
  // the drain and the next call sleeps.
  if (paced && c->draining_) {
    wait_ms = 0;
  } else if (paced && timeout_ms != 0) {
    const auto now = std::chrono::steady_clock::now();
    // A schedule that has fallen a whole interval behind restarts from now, so missed drains are
    // not made up in a burst.
    if (c->next_drain_ <= now - kDrain) c->next_drain_ = now;  // the first drain, or a late one
    auto until = c->next_drain_;
    if (timeout_ms > 0) until = std::min(until, now + std::chrono::milliseconds(timeout_ms));
    // Adopts the mutex the loop thread already holds so the condition variable can release it;
    // release() below then leaves it locked for the code that follows.
    std::unique_lock lock(c->mutex_, std::adopt_lock);
    c->called_.wait_until(lock, until, [c] { return c->callers_ > 0 || c->quit_; });
    lock.release();
    // Moves on by a fixed step from the planned time, so small delays do not add up. If a loop
    // timer or an engine thread ended the sleep early, the planned drain stays where it was.
    if (std::chrono::steady_clock::now() >= c->next_drain_) c->next_drain_ += kDrain;
    wait_ms = 0;
  }
  c->mutex_.unlock();
  const int ready = ::poll(fds, count, wait_ms);
  c->mutex_.lock();
  c->draining_ = paced && ready > 0;
  return ready;
}

Connection::Lock::Lock(Connection& c) : c_(c) {
  c_.mutex_.lock();
  // Stays raised while the holder sleeps in wait_locked, which keeps poll_loop unpaced, so answers
  // are handled as they arrive and not at the next drain.
  ++c_.callers_;
  c_.called_.notify_all();
}
Connection::Lock::~Lock() {
  --c_.callers_;
  c_.mutex_.unlock();
}

void Connection::on_context_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

void Connection::on_tick(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* c = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  // Copy: a failure callback may not unregister, but stay safe against changes while iterating.
  auto streams = c->streams_;
  for (RecordStream* s : streams) s->check_watchdog(now);
  c->signal();
  // A time event fires once per arming, so without this the watchdog checks and the deadline
  // wake-ups would stop after the first tick.
  arm(api, e);
}

void Connection::signal() { answered_.notify_all(); }

void Connection::wait_locked() {
  // Borrows the mutex the caller already holds, and hands it back locked. Wake-ups are shared by
  // all waiters and may be spurious, so callers recheck their own condition in a loop.
  std::unique_lock lock(mutex_, std::adopt_lock);
  answered_.wait(lock);
  lock.release();
}

std::string Connection::last_error_locked() const {
  if (context_ == nullptr) return "no hay conexión con el servidor de sonido";
  return text(pa_strerror(pa_context_errno(context_)));
}

// Stores a bare pointer that on_tick calls through, so the stream must be unregistered before it
// is destroyed. The settling time is shared: each new stream suspends pacing for the ones already
// running too.
void Connection::register_stream(RecordStream* s) {
  streams_.push_back(s);
  // A new stream's first blocks are stamped as they come, not a drain later: the engine places
  // a reopened device's audio in time by them.
  settled_ = std::chrono::steady_clock::now() + kSettle;
}

void Connection::unregister_stream(RecordStream* s) { std::erase(streams_, s); }

// Returns a ready context with the lock held, connecting if need be. A context still connecting
// after an earlier call timed out is kept, and the new call waits on it for a fresh 3 seconds; a
// failed one is replaced.
std::expected<pa_context*, std::string> Connection::context_locked() {
  if (loop_ == nullptr) return std::unexpected(std::string("no se pudo preparar el cliente de PulseAudio"));
  if (context_ != nullptr) {
    const pa_context_state_t st = pa_context_get_state(context_);
    if (st == PA_CONTEXT_READY) {
      // Subscribes when something is watched and either the context is new or the mask has grown
      // since the last subscription.
      if (watched_ != PA_SUBSCRIPTION_MASK_NULL && (subscribed_ != context_ || watched_ != subscribed_mask_)) {
        subscribe_locked();
      }
      return context_;
    }
    // The server went away (or never answered): start over with a new context.
    if (!PA_CONTEXT_IS_GOOD(st)) drop_context_locked();
  }
  if (context_ == nullptr) {
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop_), client_name_.c_str());
    if (ctx == nullptr) return std::unexpected(std::string("no se pudo preparar el cliente de PulseAudio"));
    context_ = ctx;
    pa_context_set_state_callback(ctx, &Connection::on_context_state, this);
    // Connects to the default server and fails if none is running, as autospawn is turned off.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(last_error_locked());
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(context_);
    if (st == PA_CONTEXT_READY) {
      if (watched_ != PA_SUBSCRIPTION_MASK_NULL && (subscribed_ != context_ || watched_ != subscribed_mask_)) {
        subscribe_locked();
      }
      return context_;
    }
    // The failed context stays in place so its error can be read; the next call drops it and
    // starts over.
    if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(last_error_locked());
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kNoAnswer));
    wait_locked();
  }
}

std::expected<ServerInfo, std::string> Connection::server_info() {
  return query<ServerInfo>(*this, [](pa_context* c, auto* a) {
    auto answer = [](pa_context*, const pa_server_info* i, void* p) {
      auto* ans = static_cast<Answer<ServerInfo>*>(p);
      // The server answers with one call and no end marker, so `done` is set either way; null
      // information means the request failed.
      if (i != nullptr) {
        ans->value.default_sink = text(i->default_sink_name);
        ans->value.default_source = text(i->default_source_name);
        ans->found = true;
      }
      ans->done = true;
      ans->connection->signal();
    };
    return pa_context_get_server_info(c, answer, a);
  });
}

std::expected<std::vector<SourceInfo>, std::string> Connection::sources() {
  return query<std::vector<SourceInfo>>(*this, [](pa_context* c, auto* a) {
    return pa_context_get_source_info_list(c, &list_of<pa_source_info, SourceInfo, to_source>, a);
  });
}

std::expected<SourceInfo, std::string> Connection::source(const std::string& name) {
  return query<SourceInfo>(*this, [&name](pa_context* c, auto* a) {
    return pa_context_get_source_info_by_name(c, name.c_str(), &one_item<pa_source_info, SourceInfo, to_source>, a);
  });
}

std::expected<SinkInfo, std::string> Connection::sink(const std::string& name) {
  return query<SinkInfo>(*this, [&name](pa_context* c, auto* a) {
    return pa_context_get_sink_info_by_name(c, name.c_str(), &one_item<pa_sink_info, SinkInfo, to_sink>, a);
  });
}

std::expected<SinkInfo, std::string> Connection::sink(std::uint32_t index) {
  return query<SinkInfo>(*this, [index](pa_context* c, auto* a) {
    return pa_context_get_sink_info_by_index(c, index, &one_item<pa_sink_info, SinkInfo, to_sink>, a);
  });
}

std::expected<SinkInputInfo, std::string> Connection::sink_input(std::uint32_t index) {
  return query<SinkInputInfo>(*this, [index](pa_context* c, auto* a) {
    return pa_context_get_sink_input_info(c, index, &one_item<pa_sink_input_info, SinkInputInfo, to_sink_input>, a);
  });
}

std::expected<std::vector<SinkInputInfo>, std::string> Connection::sink_inputs() {
  return query<std::vector<SinkInputInfo>>(*this, [](pa_context* c, auto* a) {
    return pa_context_get_sink_input_info_list(c, &list_of<pa_sink_input_info, SinkInputInfo, to_sink_input>, a);
  });
}

void Connection::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  // The mask strips the kind of event, so a new, changed or removed sink input counts alike. Other
  // facilities return without waking anyone.
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT: c->sink_input_changes_.fetch_add(1, std::memory_order_acq_rel); break;
    case PA_SUBSCRIPTION_EVENT_SERVER: c->server_changes_.fetch_add(1, std::memory_order_acq_rel); break;
    default: return;
  }
  c->signal();
}

void Connection::subscribe_locked() {
  const bool renewed = subscribed_ != context_;
  // Only newly watched subjects count as changed. If sink inputs were watched and the server is
  // added on the same context, just server_changes_ rises; on a new context `before` is 0 and both
  // rise, as events may have been missed in between.
  const unsigned before = renewed ? 0u : static_cast<unsigned>(subscribed_mask_);
  const unsigned added = static_cast<unsigned>(watched_) & ~before;
  // Recorded before the wait below, which releases the mutex: another thread entering
  // context_locked meanwhile would otherwise subscribe a second time.
  subscribed_ = context_;
  subscribed_mask_ = watched_;
  // A new connection, or a new subject: look again.
  if (added & PA_SUBSCRIPTION_MASK_SINK_INPUT) sink_input_changes_.fetch_add(1, std::memory_order_acq_rel);
  if (added & PA_SUBSCRIPTION_MASK_SERVER) server_changes_.fetch_add(1, std::memory_order_acq_rel);
  pa_context_set_subscribe_callback(context_, &Connection::on_event, this);
  // Waited for: every change after this returns is told.
  Answer<bool> a{this};
  auto answered = [](pa_context*, int, void* p) {
    auto* ans = static_cast<Answer<bool>*>(p);
    ans->done = true;
    ans->connection->signal();
  };
  (void)wait_for(*this, pa_context_subscribe(context_, watched_, answered, &a), a.done);
}

void Connection::drop_context_locked() {
  if (context_ == nullptr) return;
  // Callbacks are cleared first because disconnecting changes the state and would call
  // on_context_state in the middle of the teardown.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  // Must be forgotten with the context: a new one could be allocated at the same address and pass
  // for already subscribed.
  subscribed_ = nullptr;
  subscribed_mask_ = PA_SUBSCRIPTION_MASK_NULL;
}

void Connection::watch(pa_subscription_mask_t mask) {
  Lock lock(*this);
  // Subjects add up over calls, and the mask is kept even if the server is unreachable, so a later
  // query that connects also subscribes.
  watched_ = static_cast<pa_subscription_mask_t>(watched_ | mask);
  (void)context_locked();  // subscribes when the server answers
}

void Connection::watch_sink_inputs() { watch(PA_SUBSCRIPTION_MASK_SINK_INPUT); }

void Connection::watch_server() { watch(PA_SUBSCRIPTION_MASK_SERVER); }

}  // namespace quorella::audio::pulse
