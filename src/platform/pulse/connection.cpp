#include "platform/pulse/connection.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/pulse/record_stream.hpp"

namespace quorella::audio::pulse {

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kAnswerTimeout = std::chrono::seconds(3);
constexpr std::string_view kNoAnswer = "el servidor de sonido no respondió a tiempo";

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
  if (op == nullptr) return std::unexpected(c.last_error_locked());
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  while (!done) {
    if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) break;
    if (std::chrono::steady_clock::now() >= deadline) {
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
  return text(pa_proplist_gets(p, key));
}

SinkInputInfo to_sink_input(const pa_sink_input_info* i) {
  SinkInputInfo s;
  s.index = i->index;
  s.sink = i->sink;
  s.client = i->client;
  s.media = property(i->proplist, PA_PROP_MEDIA_NAME);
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
  if (eol == 0 && i != nullptr) {
    ans->value = convert(i);
    ans->found = true;
    return;
  }
  ans->done = true;
  ans->connection->signal();
}

}  // namespace

std::chrono::milliseconds Connection::default_watchdog() {
  if (const char* v = std::getenv("QUORELLA_PULSE_WATCHDOG_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 500) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(4);
}

std::shared_ptr<Connection> Connection::create(std::string client_name, std::chrono::milliseconds watchdog) {
  return std::shared_ptr<Connection>(new Connection(std::move(client_name), watchdog));
}

Connection::Connection(std::string client_name, std::chrono::milliseconds watchdog)
    : client_name_(std::move(client_name)), watchdog_(watchdog) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_set_name(loop_, "quorella-pulse");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval tv{};
  pa_gettimeofday(&tv);
  tick_ = api->time_new(api, &tv, &Connection::on_tick, this);
  arm(api, tick_);
  pa_threaded_mainloop_unlock(loop_);
}

Connection::~Connection() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  if (tick_ != nullptr) api->time_free(tick_);
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

Connection::Lock::Lock(Connection& c) : c_(c) {
  if (c_.loop_ != nullptr) pa_threaded_mainloop_lock(c_.loop_);
}
Connection::Lock::~Lock() {
  if (c_.loop_ != nullptr) pa_threaded_mainloop_unlock(c_.loop_);
}

void Connection::on_context_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

void Connection::on_tick(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* c = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  // Copy: a failure callback may not unregister, but stay safe against changes while iterating.
  auto streams = c->streams_;
  for (RecordStream* s : streams) s->check_watchdog(now);
  c->signal();
  arm(api, e);
}

void Connection::signal() {
  if (loop_ != nullptr) pa_threaded_mainloop_signal(loop_, 0);
}

void Connection::wait_locked() {
  if (loop_ != nullptr) pa_threaded_mainloop_wait(loop_);
}

std::string Connection::last_error_locked() const {
  if (context_ == nullptr) return "no hay conexión con el servidor de sonido";
  return text(pa_strerror(pa_context_errno(context_)));
}

void Connection::register_stream(RecordStream* s) { streams_.push_back(s); }

void Connection::unregister_stream(RecordStream* s) { std::erase(streams_, s); }

std::expected<pa_context*, std::string> Connection::context_locked() {
  if (loop_ == nullptr) return std::unexpected(std::string("no se pudo preparar el cliente de PulseAudio"));
  if (context_ != nullptr) {
    const pa_context_state_t st = pa_context_get_state(context_);
    if (st == PA_CONTEXT_READY) {
      if (watch_sink_inputs_ && subscribed_ != context_) subscribe_locked();
      return context_;
    }
    if (!PA_CONTEXT_IS_GOOD(st)) {
      // The server went away (or never answered): start over with a new context.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
      subscribed_ = nullptr;
    }
  }
  if (context_ == nullptr) {
    pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name_.c_str());
    if (ctx == nullptr) return std::unexpected(std::string("no se pudo preparar el cliente de PulseAudio"));
    context_ = ctx;
    pa_context_set_state_callback(ctx, &Connection::on_context_state, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(last_error_locked());
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(context_);
    if (st == PA_CONTEXT_READY) {
      if (watch_sink_inputs_ && subscribed_ != context_) subscribe_locked();
      return context_;
    }
    if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(last_error_locked());
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kNoAnswer));
    wait_locked();
  }
}

std::expected<ServerInfo, std::string> Connection::server_info() {
  Lock lock(*this);
  auto ctx = context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  Answer<ServerInfo> a{this};
  auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
    auto* ans = static_cast<Answer<ServerInfo>*>(ud);
    if (i != nullptr) {
      ans->value.default_sink = text(i->default_sink_name);
      ans->value.default_source = text(i->default_source_name);
      ans->found = true;
    }
    ans->done = true;
    ans->connection->signal();
  };
  auto waited = wait_for(*this, pa_context_get_server_info(*ctx, cb, &a), a.done);
  if (!waited) return std::unexpected(waited.error());
  if (!a.found) return std::unexpected(last_error_locked());
  return a.value;
}

std::expected<std::vector<SourceInfo>, std::string> Connection::sources() {
  Lock lock(*this);
  auto ctx = context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  Answer<std::vector<SourceInfo>> a{this};
  bool failed = false;
  struct Ud { Answer<std::vector<SourceInfo>>* a; bool* failed; } ud{&a, &failed};
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
    auto* u = static_cast<Ud*>(p);
    if (eol < 0) *u->failed = true;
    if (eol != 0) {
      u->a->done = true;
      u->a->connection->signal();
      return;
    }
    if (i != nullptr) u->a->value.push_back(to_source(i));
  };
  auto waited = wait_for(*this, pa_context_get_source_info_list(*ctx, cb, &ud), a.done);
  if (!waited) return std::unexpected(waited.error());
  if (failed) return std::unexpected(last_error_locked());
  return std::move(a.value);
}

std::expected<SourceInfo, std::string> Connection::source(const std::string& name) {
  Lock lock(*this);
  auto ctx = context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  Answer<SourceInfo> a{this};
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
    auto* ans = static_cast<Answer<SourceInfo>*>(p);
    if (eol == 0 && i != nullptr) {
      ans->value = to_source(i);
      ans->found = true;
      return;
    }
    ans->done = true;
    ans->connection->signal();
  };
  auto waited = wait_for(*this, pa_context_get_source_info_by_name(*ctx, name.c_str(), cb, &a), a.done);
  if (!waited) return std::unexpected(waited.error());
  if (!a.found) return std::unexpected(last_error_locked());
  return a.value;
}

std::expected<SinkInfo, std::string> Connection::sink(const std::string& name) {
  Lock lock(*this);
  auto ctx = context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  Answer<SinkInfo> a{this};
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
    auto* ans = static_cast<Answer<SinkInfo>*>(p);
    if (eol == 0 && i != nullptr) {
      ans->value.name = text(i->name);
      ans->value.description = text(i->description);
      ans->value.monitor_source = text(i->monitor_source_name);
      ans->found = true;
      return;
    }
    ans->done = true;
    ans->connection->signal();
  };
  auto waited = wait_for(*this, pa_context_get_sink_info_by_name(*ctx, name.c_str(), cb, &a), a.done);
  if (!waited) return std::unexpected(waited.error());
  if (!a.found) return std::unexpected(last_error_locked());
  return a.value;
}

}  // namespace quorella::audio::pulse

namespace quorella::audio::pulse {

void Connection::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  auto* c = static_cast<Connection*>(self);
  c->sink_input_changes_.fetch_add(1, std::memory_order_acq_rel);
  c->signal();
}

void Connection::subscribe_locked() {
  subscribed_ = context_;
  sink_input_changes_.fetch_add(1, std::memory_order_acq_rel);  // a new connection: look again
  pa_context_set_subscribe_callback(context_, &Connection::on_event, this);
  if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
    pa_operation_unref(op);  // not waited for: events start with the server's answer
  }
}

void Connection::watch_sink_inputs() {
  Lock lock(*this);
  watch_sink_inputs_ = true;
  (void)context_locked();  // subscribes when the server answers
}

std::expected<SinkInfo, std::string> Connection::sink(std::uint32_t index) {
  Lock lock(*this);
  auto ctx = context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  Answer<SinkInfo> a{this};
  auto waited = wait_for(*this, pa_context_get_sink_info_by_index(*ctx, index, &one_item<pa_sink_info, SinkInfo, to_sink>, &a), a.done);
  if (!waited) return std::unexpected(waited.error());
  if (!a.found) return std::unexpected(last_error_locked());
  return a.value;
}

std::expected<SinkInputInfo, std::string> Connection::sink_input(std::uint32_t index) {
  Lock lock(*this);
  auto ctx = context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  Answer<SinkInputInfo> a{this};
  auto waited = wait_for(
      *this, pa_context_get_sink_input_info(*ctx, index, &one_item<pa_sink_input_info, SinkInputInfo, to_sink_input>, &a),
      a.done);
  if (!waited) return std::unexpected(waited.error());
  if (!a.found) return std::unexpected(last_error_locked());
  return a.value;
}

std::expected<std::vector<SinkInputInfo>, std::string> Connection::sink_inputs() {
  Lock lock(*this);
  auto ctx = context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  Answer<std::vector<SinkInputInfo>> a{this};
  bool failed = false;
  struct Ud { Answer<std::vector<SinkInputInfo>>* a; bool* failed; } ud{&a, &failed};
  auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* p) {
    auto* u = static_cast<Ud*>(p);
    if (eol < 0) *u->failed = true;
    if (eol != 0) {
      u->a->done = true;
      u->a->connection->signal();
      return;
    }
    if (i != nullptr) u->a->value.push_back(to_sink_input(i));
  };
  auto waited = wait_for(*this, pa_context_get_sink_input_info_list(*ctx, cb, &ud), a.done);
  if (!waited) return std::unexpected(waited.error());
  if (failed) return std::unexpected(last_error_locked());
  return std::move(a.value);
}

}  // namespace quorella::audio::pulse
