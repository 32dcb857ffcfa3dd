// One connection to the PulseAudio server: a main loop on a thread of its own ("quorella-pulse")
// and a context on it.
//
// Every libpulse callback (stream data, stream state, query answers, events) arrives on the loop
// thread with the connection's lock held. The synchronous queries below are for engine threads
// only (command, microphone and system-audio threads): they take the lock, wait for the answer
// and never run on the loop's own thread. When the server goes away the context fails; the next
// query makes a new context, so a restarted server is found again.
//
// The loop sleeps while it records. The server hands over record data as its devices produce it
// (every few milliseconds on a busy output), whatever fragment size is asked for; a loop woken by
// each of those messages costs more than the audio. So while record streams are registered and
// no engine thread is inside a Lock, the loop takes no notice of the server between its drains:
// every kDrain (100 ms) it takes everything that arrived in one go, and wakes earlier only for
// an engine thread's query (whose answer it then waits for as usual) or its own timers. Data
// callbacks therefore run in bursts of the data of the last 100 ms; events (a new default
// output, a new playback stream) are seen at the next drain. For kSettle after a stream starts
// the loop takes everything as it comes, so a new stream's first blocks carry their real
// arrival (the engine places a reopened device's audio by them).
//
// A periodic timer on the loop wakes waiters (so every wait has a deadline) and runs the data
// watchdog of the record streams registered with it (see record_stream.hpp).
#pragma once

#include <pulse/pulseaudio.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorella::audio::pulse {

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct SourceInfo {
  std::string name;
  std::string description;
  bool monitor = false;  // the monitor of a sink: what it plays, never a microphone
  pa_sample_spec spec{};
};

struct SinkInfo {
  std::string name;
  std::string description;
  std::string monitor_source;
};

// One playback stream (a sink input) with what tells its application.
struct SinkInputInfo {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;                 // index of the sink it plays to
  std::uint32_t client = PA_INVALID_INDEX;  // none: the server's own stream (a module's)
  std::string media;                      // media.name (else the stream's name)
  std::string application;                // application.name
  std::string binary;                     // application.process.binary
  std::string pid;                        // application.process.id, as the client wrote it
};

class RecordStream;

class Connection {
 public:
  // Starts the main loop thread; the server is contacted on first use. `watchdog` is how long a
  // started record stream may go without data before it is reported as failed.
  static std::shared_ptr<Connection> create(std::string client_name,
                                            std::chrono::milliseconds watchdog = default_watchdog());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // QUORELLA_PULSE_WATCHDOG_MS when set (at least 500), else 4 s. An idle virtual sink renders
  // in 2-second blocks, so the watchdog must be longer than that.
  static std::chrono::milliseconds default_watchdog();

  std::expected<ServerInfo, std::string> server_info();
  std::expected<std::vector<SourceInfo>, std::string> sources();
  std::expected<SourceInfo, std::string> source(const std::string& name);
  std::expected<SinkInfo, std::string> sink(const std::string& name);
  std::expected<SinkInfo, std::string> sink(std::uint32_t index);
  std::expected<std::vector<SinkInputInfo>, std::string> sink_inputs();
  std::expected<SinkInputInfo, std::string> sink_input(std::uint32_t index);

  // From the first call on, the connection follows the server's playback streams: the number
  // sink_input_changes() moves on every sink-input event (new, changed, moved, removed) and on
  // every new connection. Any thread.
  void watch_sink_inputs();
  std::uint64_t sink_input_changes() const { return sink_input_changes_.load(std::memory_order_acquire); }
  // The same for the server's settings (default output and input): server_changes() moves on
  // every server event and on every new connection. Any thread.
  void watch_server();
  std::uint64_t server_changes() const { return server_changes_.load(std::memory_order_acquire); }

  // How long the loop sleeps between drains while it records.
  static constexpr std::chrono::milliseconds kDrain{100};
  // How long after a record stream starts the loop takes its data as it comes.
  static constexpr std::chrono::milliseconds kSettle{500};

  // --- for the pulse layer's own classes ---
  class Lock {
   public:
    explicit Lock(Connection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
   private:
    Connection& c_;
  };
  // With the lock held: the ready context, connecting (or reconnecting) first when needed.
  std::expected<pa_context*, std::string> context_locked();
  // With the lock held: waits for a signal from the loop or the periodic timer.
  void wait_locked();
  // With the lock held: the context's last error, as text.
  std::string last_error_locked() const;
  void signal();  // from a loop callback (lock held): wake the waiters
  void register_stream(RecordStream* s);    // lock held
  void unregister_stream(RecordStream* s);  // lock held
  std::chrono::milliseconds watchdog() const { return watchdog_; }

 private:
  Connection(std::string client_name, std::chrono::milliseconds watchdog);
  static void on_context_state(pa_context* c, void* self);
  static void on_tick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  static int poll_loop(struct pollfd* fds, unsigned long count, int timeout_ms, void* self);
  void run();
  void watch(pa_subscription_mask_t mask);
  void subscribe_locked();
  void drop_context_locked();

  std::string client_name_;
  std::chrono::milliseconds watchdog_;
  pa_mainloop* loop_ = nullptr;
  std::thread thread_;
  // The lock: held by the loop thread except while it polls or sleeps, and by engine threads
  // inside a Lock.
  std::mutex mutex_;
  std::condition_variable answered_;  // signal(): a callback has news for the waiters
  std::condition_variable called_;    // an engine thread took the lock: stop sleeping
  int callers_ = 0;                   // engine threads inside a Lock
  bool quit_ = false;
  bool draining_ = false;             // after a drain's first look: keep taking what is there
  std::chrono::steady_clock::time_point next_drain_{};
  std::chrono::steady_clock::time_point settled_{};  // no drains before this (a stream just started)
  pa_context* context_ = nullptr;
  pa_time_event* tick_ = nullptr;
  std::vector<RecordStream*> streams_;
  pa_subscription_mask_t watched_ = PA_SUBSCRIPTION_MASK_NULL;
  pa_context* subscribed_ = nullptr;  // the context the subscription was made on
  pa_subscription_mask_t subscribed_mask_ = PA_SUBSCRIPTION_MASK_NULL;
  std::atomic<std::uint64_t> sink_input_changes_{0};
  std::atomic<std::uint64_t> server_changes_{0};
};

}  // namespace quorella::audio::pulse
