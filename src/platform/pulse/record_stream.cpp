/*
 * Captures audio from one PulseAudio source and passes it on as raw bytes. A stream goes through
 * create, connect and start in that order: connect leaves it ready but corked, and data flows only
 * after start. From then on the loop thread runs on_read, which feeds deliver_, while on_state and
 * check_watchdog both report trouble through fail_locked. The fields are shared between the
 * caller's thread and the loop thread under the connection's lock; failed_ is atomic so that
 * failed() can be asked without it.
 */
#include "platform/pulse/record_stream.hpp"

#include <cstdint>

namespace quorella::audio::pulse {

namespace {

// Large fragments let the client sleep: the server hands over 100 ms at a time, which the level
// display (a tick a second) and the checkpoints (5 s) never notice.
constexpr auto kFragment = std::chrono::milliseconds(100);
// connect and start each set their own deadline from this, and look at it only when wait_locked
// returns.
constexpr auto kReadyTimeout = std::chrono::seconds(3);

// Reads the context's last error, which a later call may replace, so ask right after the call that
// failed. pa_strerror can return null, from which no std::string may be built.
std::string error_of(pa_context* c) {
  const char* s = pa_strerror(pa_context_errno(c));
  return s == nullptr ? std::string("error desconocido") : std::string(s);
}

}  // namespace

RecordStream::RecordStream(std::shared_ptr<Connection> connection, std::string source, const pa_sample_spec& spec,
                           RecordOptions options)
    : connection_(std::move(connection)), source_(std::move(source)), spec_(spec), options_(options) {}

std::expected<std::unique_ptr<RecordStream>, std::string> RecordStream::create(
    std::shared_ptr<Connection> connection, const std::string& source, const pa_sample_spec& spec,
    RecordOptions options) {
  if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("formato de muestras no válido"));
  // Declared before the lock: on an error return the lock goes first, then the destructor runs and
  // takes it itself.
  std::unique_ptr<RecordStream> rs(new RecordStream(connection, source, spec, options));
  Connection::Lock lock(*connection);
  auto ctx = connection->context_locked();
  if (!ctx) return std::unexpected(ctx.error());
  pa_stream* s = pa_stream_new(*ctx, "quorella", &spec, nullptr);
  if (s == nullptr) return std::unexpected(error_of(*ctx));
  rs->stream_ = s;
  rs->context_ = *ctx;
  return rs;
}

// Holding the lock keeps the loop thread out of the callbacks. They are removed before the
// disconnect, whose change to TERMINATED would otherwise reach on_state and be reported as a
// failure. stream_ is null if create failed, and a stream never connected is only unreferenced.
RecordStream::~RecordStream() {
  Connection::Lock lock(*connection_);
  connection_->unregister_stream(this);
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
}

std::expected<void, std::string> RecordStream::connect(Deliver deliver, Fail fail) {
  Connection::Lock lock(*connection_);
  deliver_ = std::move(deliver);
  fail_ = std::move(fail);
  pa_stream_set_state_callback(stream_, &RecordStream::on_state, this);
  pa_stream_set_read_callback(stream_, &RecordStream::on_read, this);
  pa_buffer_attr attr{};
  // -1 leaves the value to the server; tlength, prebuf and minreq matter only for playback.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // For 16-bit stereo at 48 kHz, 100 ms is 4800 frames of 4 bytes, so 19200 bytes.
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count(), &spec_));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_START_CORKED);
  if (options_.monitor_stream && pa_stream_set_monitor_stream(stream_, *options_.monitor_stream) < 0) {
    return std::unexpected(error_of(context_));
  }
  if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) return std::unexpected(error_of(context_));
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  // The state is read afresh after each wake-up, so one caused by some other signal just leads to
  // another wait.
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(error_of(context_));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("el servidor de sonido no respondió a tiempo"));
    }
    connection_->wait_locked();
  }
  connection_->register_stream(this);
  return {};
}

std::expected<void, std::string> RecordStream::start() {
  Connection::Lock lock(*connection_);
  if (failed()) return std::unexpected(error_of(context_));
  // Lives on this stack frame while the callback writes to it, so start must not return with the
  // operation still able to call back; the cancel below ensures that on a timeout.
  struct Ud { Connection* c; bool done = false; bool ok = false; } ud{connection_.get()};
  auto cb = [](pa_stream*, int success, void* p) {
    auto* u = static_cast<Ud*>(p);
    u->ok = success != 0;
    u->done = true;
    u->c->signal();
  };
  pa_operation* op = pa_stream_cork(stream_, 0, cb, &ud);
  if (op == nullptr) return std::unexpected(error_of(context_));
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (!ud.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (std::chrono::steady_clock::now() >= deadline) {
      pa_operation_cancel(op);
      break;
    }
    connection_->wait_locked();
  }
  pa_operation_unref(op);
  if (!ud.done) return std::unexpected(std::string("el servidor de sonido no respondió a tiempo"));
  if (!ud.ok) return std::unexpected(error_of(context_));
  started_ = true;
  // Starts the watchdog's count here; with the initial zero time point the first check would see
  // an enormous gap.
  last_data_ = std::chrono::steady_clock::now();
  return {};
}

// The exchange lets only the first caller through, so fail_ runs at most once even if the watchdog
// and a state change both find trouble.
void RecordStream::fail_locked(const std::string& error) {
  if (failed_.exchange(true, std::memory_order_acq_rel)) return;
  if (fail_) fail_(error);
}

void RecordStream::on_state(pa_stream* s, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) rs->fail_locked(error_of(rs->context_));
  rs->connection_->signal();
}

void RecordStream::on_read(pa_stream* s, std::size_t, void* self) {
  auto* rs = static_cast<RecordStream*>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0) break;
    if (n == 0) break;  // nothing to take: dropping now would be wrong
    // The peeked memory is valid only until the drop, so deliver_ must use or copy it before
    // returning. A hole delivers nothing but still counts as a sign of life for the watchdog.
    if (data != nullptr && rs->deliver_) rs->deliver_(data, n);
    rs->last_data_ = std::chrono::steady_clock::now();
    pa_stream_drop(s);  // data == NULL with n > 0 is a hole: still dropped
  }
}

void RecordStream::check_watchdog(std::chrono::steady_clock::time_point now) {
  if (!options_.watchdog || !started_ || failed()) return;
  // Strictly greater: with a limit of 2000 ms, a gap of exactly 2000 ms passes and 2001 ms fails.
  if (now - last_data_ > connection_->watchdog()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connection_->watchdog()).count();
    fail_locked("el dispositivo no entregó audio en " + std::to_string(ms) + " ms");
  }
}

}  // namespace quorella::audio::pulse
