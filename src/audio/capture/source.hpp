// The capture-source contract between the recording controller and its sources (microphone,
// system audio, and the scripted sources of the tests).
//
// A source is started with a SourceContext: a sending end of the chunk channel, the recording's
// stop flag, the notifier and the clock. It starts a thread of its own and reports exactly once,
// through a one-off channel (FirstReport), either success (the microphone: the name of the device
// opened; the system audio: any text, ignored) or one Spanish error text. The start waits for
// that report without a time limit; a thread that ends without reporting counts as a failure
// with the source's own text.
//
// After a successful report the source sends Chunks carrying its own source byte and its current
// rate, sends Notices through the notifier, and never ends the recording by itself: later device
// trouble becomes notices and retries. When the stop flag is set it releases its devices and its
// sending end and ends its thread within about 100 ms; stop, cancel and the undo of a failed start
// join that thread.
//
// spawn_source() does the thread and report plumbing: a source implementation writes only the
// body that runs on the thread.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/model/error.hpp"
#include "audio/pipeline/channel.hpp"
#include "audio/pipeline/clock.hpp"

namespace quorella::audio {

struct Notice;       // the "recording-notice" record (audio/model/records.hpp)
struct InputDevice;  // an element of the answer of input_devices (audio/model/records.hpp)

// Shared by every thread of one recording; set to true to make them finish.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Emits a Notice as "recording-notice". Callable from any thread of the recording; never throws.
using Notifier = std::function<void(const Notice&)>;

struct SourceContext {
  ChunkSender sender;
  StopFlag stop;
  Notifier notify;
  std::shared_ptr<Clock> clock;
};

// The one-off report channel of a source thread. Only the first call counts.
class FirstReport {
 public:
  explicit FirstReport(std::promise<Result<std::string>> promise)
      : promise_(std::move(promise)) {}
  void succeeded(std::string device_name) { put(std::move(device_name)); }
  void failed(Error error) { put(std::unexpected(std::move(error))); }
  bool reported() const { return reported_; }

 private:
  void put(Result<std::string> value) {
    if (reported_) return;
    reported_ = true;
    promise_.set_value(std::move(value));
  }
  std::promise<Result<std::string>> promise_;
  bool reported_ = false;
};

// Sets the calling thread's name (Linux keeps the first 15 bytes).
void set_thread_name(std::string_view name);

// Owner of a recording thread. join() waits for it and answers false when its body crashed
// (ended by an uncaught exception, which the thread caught at its top). Not copyable; an owner
// destroyed while the thread runs joins it.
class RecordingThread {
 public:
  RecordingThread() = default;
  RecordingThread(RecordingThread&&) noexcept = default;
  RecordingThread& operator=(RecordingThread&& other) noexcept;
  ~RecordingThread();

  // Runs `body` on a new thread named `name`. Errors: the reason the thread could not be
  // created (the caller wraps it in its own text).
  static std::expected<RecordingThread, std::string> spawn(std::string name, std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  bool join();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> crashed_;
};

// A source whose thread runs and has reported success.
struct StartedSource {
  RecordingThread thread;
  std::string device;  // the name of the device opened (microphone); may be empty
};

struct SourceTexts {
  std::string thread_name;      // "quorella-microfono", "quorella-audio-sistema"
  std::string spawn_failed;     // prefix before the reason, e.g. "No se pudo arrancar la captura del micrófono: "
  std::string never_reported;   // e.g. "La captura del micrófono no llegó a arrancar."
};

// Starts `body` on its own named thread and waits, without a time limit, for its first report.
// The body receives the report channel; it must report before doing its long work and return
// when the stop flag is set. If it ends (or crashes) without reporting, the start fails with
// `texts.never_reported` (internal; so does a thread that cannot be created, with
// `texts.spawn_failed`); an error reported by the body is returned as it is. Everything the body captured (its sending end included) is released
// when the thread ends.
Result<StartedSource> spawn_source(const SourceTexts& texts, std::function<void(FirstReport&)> body);

// How the controller gets its sources. Implemented by the PulseAudio layer and by test fakes.
class SourceFactory {
 public:
  virtual ~SourceFactory() = default;
  // The microphone source (source byte 0). `choice`: an InputDevice id or name, nullopt for the
  // system's default input. Success: the running thread and the name of the device opened.
  virtual Result<StartedSource> start_microphone(SourceContext context, std::optional<std::string> choice) = 0;
  // The system-audio source (source byte 1).
  virtual Result<StartedSource> start_system(SourceContext context) = 0;
  // The system-audio source restricted to one application (an AudioWindow id), source byte 1.
  // A platform without per-application capture records the whole output.
  virtual Result<StartedSource> start_application(SourceContext context, const std::string& application) {
    (void)application;
    return start_system(std::move(context));
  }
};

// Lists the computer's microphones for input_devices, the default device first. Errors (unavailable): "No
// pudimos leer los micrófonos del equipo: {error}". Called from worker threads.
class DeviceLister {
 public:
  virtual ~DeviceLister() = default;
  virtual Result<std::vector<InputDevice>> input_devices() = 0;
};

}  // namespace quorella::audio
