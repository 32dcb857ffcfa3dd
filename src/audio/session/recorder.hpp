// The recording session controller: one recording at a time, started and ended by commands,
// run by a mixing thread that turns the capture sources' chunks into an MP3 file.
//
// AudioState is the managed state of the command surface: one lock around the optional running
// Session, with a broken mark. Its methods are called from the command tasks of the worker pool,
// any number at once; they serialise on the lock. `start` holds the lock for the whole start
// (including the waits for the sources' first reports); `stop`, `cancel_recording` and
// `is_recording` hold it only briefly and never while joining threads.
//
// Threads of one recording: the mixing thread "quorella-mezcla" (MixingLoop), the microphone
// thread and, when asked for, the system-audio thread (from the SourceFactory). They share the
// stop flag; audio travels only through the chunk channel; events go out through the EventSink
// from the recording's own threads.
//
// Durability: every 5 s the mixing loop checkpoints: the MP3 file is flushed and synced
// (fdatasync), then the sidecar is saved durably (store::save_meta). A power cut therefore keeps
// the audio of the last checkpoint and a sidecar that claims no more than the file holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/source.hpp"
#include "audio/model/error.hpp"
#include "audio/model/event_sink.hpp"
#include "audio/model/file_system.hpp"
#include "audio/model/records.hpp"
#include "audio/pipeline/channel.hpp"
#include "audio/pipeline/clock.hpp"
#include "audio/pipeline/encoder.hpp"
#include "audio/pipeline/mixer.hpp"
#include "audio/pipeline/silence.hpp"
#include "audio/store/files.hpp"

namespace quorella::audio {

inline constexpr std::chrono::milliseconds CHUNK_WAIT{250};
// Ticks come at whole multiples of this period after the start (a late one is not made up for), so
// a display that rounds `elapsedSeconds` shows every second once, and each tick's levels are the
// peak since the previous one. One a second is what the window and the command line show.
inline constexpr std::chrono::milliseconds TICK_PERIOD{1'000};
inline constexpr std::chrono::milliseconds SIDECAR_PERIOD{5'000};
inline constexpr std::chrono::milliseconds SILENT_SYSTEM_WARNING{30'000};
inline constexpr float LEVEL_SCALE = 6.0f;
inline constexpr const char* MIXING_THREAD_NAME = "quorella-mezcla";

inline constexpr const char* TEXT_BROKEN_START = "La grabación anterior quedó en mal estado. Reinicia la app.";
inline constexpr const char* TEXT_BROKEN_STOP = "La grabación quedó en mal estado. Reinicia la app.";
inline constexpr const char* TEXT_BUSY = "Ya hay una grabación en curso.";
inline constexpr const char* TEXT_CANNOT_START = "No se pudo arrancar la grabación: ";
inline constexpr const char* TEXT_NOTHING_RUNNING = "No hay ninguna grabación en curso.";
inline constexpr const char* TEXT_CRASHED = "La grabación terminó de forma inesperada.";
inline constexpr const char* TEXT_EMPTY = "La grabación salió vacía. Revisa que el micrófono esté disponible.";
inline constexpr const char* TEXT_SILENT_SYSTEM =
    "Llevamos medio minuto sin recibir nada del audio de la reunión. Si ya hay alguien hablando, "
    "revisa en la configuración de sonido que la salida sea la que estás usando y que su volumen no "
    "esté silenciado ni al mínimo.";

// A level (window RMS) as the page shows it: × 6, clamped into 0.0 … 1.0.
float scaled_level(float level);

// The notifier of one recording: each Notice goes out as "recording-notice"; emission errors
// are ignored.
Notifier make_notifier(std::shared_ptr<EventSink> events);

struct StartOptions {
  bool includeSystemAudio = false;
  std::optional<std::string> microphone;         // an InputDevice id or name; none: the default
  std::optional<std::string> applicationWindow;  // an AudioWindow id: only that application's audio (with system audio)
  bool trimSilence = false;
};

// What the mixing thread yields.
struct Recorded {
  double seconds = 0.0;         // encoded audio
  double trimmedSeconds = 0.0;  // silence left out
};

// Everything the mixing thread works with; moved into it at the start.
struct MixingSetup {
  std::shared_ptr<EventSink> events;
  ChunkReceiver receiver;
  Mp3Writer writer;
  std::filesystem::path dir;  // the recordings directory
  RecordingMeta meta;         // the sidecar record (seconds 0.0, finished false)
  Notifier notify;
  StopFlag stop;
  bool trimSilence = false;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<FileSystem> files;  // where the sidecar is written (none: the operating system's)
};

// The body of the mixing thread, split into steps so that tests can drive it on a fake clock
// without a thread: `step` does one turn of the loop after one wait of the channel, `finish`
// empties the mixer and closes the MP3 file. `run` is the whole thread: wait for a chunk up to
// 250 ms and never past the next tick, step, until capture ends, then finish.
// Single-threaded: owned by the mixing thread.
class MixingLoop {
 public:
  explicit MixingLoop(MixingSetup setup);
  MixingLoop(const MixingLoop&) = delete;
  MixingLoop& operator=(const MixingLoop&) = delete;

  // One turn after one receive: `chunk` is the Chunk that arrived, or null after a time-out.
  // Cuts the windows that are ready, writes them, ticks and checkpoints as due. An error is the
  // failure path: the stop flag is set, "recording-failed" was emitted, and the text is the
  // thread's result (the writer is released without finishing).
  Result<void> step(Chunk* chunk);

  // End of capture: writes what the mixer and the trimmer still hold and finishes the file.
  Result<Recorded> finish();

  // The whole thread body.
  Result<Recorded> run();

  const Mp3Writer* writer() const { return writer_ ? &*writer_ : nullptr; }
  const RecordingMeta& meta() const { return meta_; }

 private:
  Result<void> write_blocks();
  Result<void> fail(Error error);
  void tick(Clock::Instant now);

  std::shared_ptr<EventSink> events_;
  ChunkReceiver receiver_;
  std::optional<Mp3Writer> writer_;
  std::filesystem::path dir_;
  RecordingMeta meta_;
  Notifier notify_;
  StopFlag stop_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<FileSystem> files_;

  Clock::Instant started_;
  WindowMixer mixer_;
  std::optional<LinearResampler> resamplers_[SOURCES];
  std::vector<float> resampled_;
  std::vector<SampleBlock> out_;
  SilenceTrimmer trimmer_;
  float microphone_peak_ = 0.0f;
  float system_peak_ = 0.0f;
  Clock::Instant tick_at_;  // when the next tick is due
  Clock::Instant sidecar_at_;
  std::optional<Clock::Instant> silent_since_;  // armed only with system audio
};

class AudioState {
 public:
  // `app_data`: the per-user application data directory (the store keeps its "recordings" there).
  // `files`: where recordings are written (none: the operating system's files).
  AudioState(std::filesystem::path app_data, std::shared_ptr<EventSink> events,
             std::shared_ptr<SourceFactory> sources, std::shared_ptr<Clock> clock,
             std::shared_ptr<FileSystem> files = nullptr);
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;
  // A recording still running is ended as if the application quit: the threads are stopped and
  // joined, the files stay (the sidecar keeps `finished` false).
  ~AudioState();

  // Errors: broken_state, busy, then those of the store (io), the MP3 file (io) and the
  // microphone (unavailable, internal).
  Result<Started> start(const StartOptions& options);
  // Errors: broken_state, not_recording, internal (a crashed thread), io, empty_recording.
  Result<Finished> stop();
  Result<void> cancel_recording();
  bool is_recording();

  // The broken mark: set when a thread ended abnormally while holding the lock.
  bool broken();

 private:
  struct Session {
    std::string id;
    std::vector<RecordingThread> capture;  // microphone, then system audio
    StopFlag stop;
    RecordingThread mixing;
    std::shared_ptr<std::optional<Result<Recorded>>> result;
    std::uint64_t startedAtMs = 0;
    bool systemAudio = false;
    store::RecordingLock lock;  // marks the recording as in progress while the session lasts
  };
  // What a start has made so far, for abort_start.
  struct Starting {
    std::optional<std::filesystem::path> dir;
    std::string id;
    StopFlag stop;
    std::vector<RecordingThread> capture;
    std::optional<Mp3Writer> writer;
    store::RecordingLock lock;
  };

  Result<Started> start_locked(const StartOptions& options, Starting& starting);
  std::unexpected<Error> abort_start(Starting& starting, Error error);
  static void end_session(Session& session);

  std::filesystem::path app_data_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<SourceFactory> sources_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<FileSystem> files_;

  std::mutex mutex_;
  bool broken_ = false;
  std::optional<Session> session_;
};

}  // namespace quorella::audio
