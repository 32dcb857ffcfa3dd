// A PulseAudio record stream on one source, as both platform layers use it.
//
// Opened with PA_STREAM_DONT_MOVE (the server never moves it to another device; the engine
// reopens streams itself) and PA_STREAM_ADJUST_LATENCY with a 100 ms fragment. Its data and
// failure callbacks run on the connection's loop thread with the loop lock held and must not
// block. Failure is reported once: the stream failed or ended on the server (device unplugged,
// server gone), or it delivered nothing for longer than the connection's watchdog after start.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pulse/connection.hpp"

namespace quorella::audio::pulse {

// How a record stream is made beyond its source and format.
struct RecordOptions {
  // Record only what this sink input plays (the source must be its sink's monitor).
  std::optional<std::uint32_t> monitor_stream;
  // Report a stream that delivers nothing for the connection's watchdog time as failed. A
  // single playback stream may rightly be silent (paused) for any time, so its capture has none.
  bool watchdog = true;
};

class RecordStream {
 public:
  using Deliver = std::function<void(const void* data, std::size_t bytes)>;
  using Fail = std::function<void(const std::string& error)>;

  // Creates the stream object (not yet connected). Error: the server's description.
  static std::expected<std::unique_ptr<RecordStream>, std::string> create(
      std::shared_ptr<Connection> connection, const std::string& source, const pa_sample_spec& spec,
      RecordOptions options = {});
  // Releases the stream: once the destructor returns, no callback of it runs any more.
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Connects to the source, corked, and waits until it is ready. Callbacks are fixed here.
  std::expected<void, std::string> connect(Deliver deliver, Fail fail);
  // Starts delivery and waits for the server's answer.
  std::expected<void, std::string> start();

  const pa_sample_spec& spec() const { return spec_; }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Called by the connection's timer, loop lock held.
  void check_watchdog(std::chrono::steady_clock::time_point now);

 private:
  RecordStream(std::shared_ptr<Connection> connection, std::string source, const pa_sample_spec& spec,
               RecordOptions options);
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t bytes, void* self);
  void fail_locked(const std::string& error);

  std::shared_ptr<Connection> connection_;
  std::string source_;
  pa_sample_spec spec_;
  RecordOptions options_;
  pa_stream* stream_ = nullptr;
  pa_context* context_ = nullptr;  // the context the stream was made on
  Deliver deliver_;
  Fail fail_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_data_{};
  std::atomic<bool> failed_{false};
};

}  // namespace quorella::audio::pulse
