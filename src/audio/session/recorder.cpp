/*
 * Runs a recording from start to stored file. AudioState::start opens the MP3 writer, launches the
 * sources, which send chunks into one channel, and starts a thread whose MixingLoop turns the
 * chunks into 48 kHz windows, trims long quiet stretches, encodes the rest and emits ticks. The
 * loop ends when the channel disconnects, so stop() sets the shared flag, joins capture, then
 * joins mixing, and only then reads the result. AudioState's mutex guards the session and the
 * broken flag; the loop's own state stays on the mixing thread.
 */
#include "audio/session/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "audio/store/store.hpp"

namespace quorella::audio {

namespace {

double seconds_between(Clock::Instant from, Clock::Instant to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns) / 1e9;
}

void emit(const std::shared_ptr<EventSink>& events, std::string_view name, std::string payload) {
  if (!events) return;
  try {
    events->emit(name, std::move(payload));
  } catch (...) {
    // An emission error is ignored.
  }
}

}  // namespace

float scaled_level(float level) {
  // Tested first because std::clamp would hand a NaN back unchanged.
  if (std::isnan(level)) return 0.0f;
  return std::clamp(level * LEVEL_SCALE, 0.0f, 1.0f);
}

Notifier make_notifier(std::shared_ptr<EventSink> events) {
  return [events = std::move(events)](const Notice& notice) {
    // The payload is built before emit() is entered, so emit()'s own handler does not cover an
    // exception from to_compact_json.
    try {
      emit(events, "recording-notice", to_compact_json(notice));
    } catch (...) {
    }
  };
}

// ---------------------------------------------------------------------------------------------
// The mixing thread

MixingLoop::MixingLoop(MixingSetup setup)
    : events_(std::move(setup.events)),
      receiver_(std::move(setup.receiver)),
      writer_(std::move(setup.writer)),
      dir_(std::move(setup.dir)),
      meta_(std::move(setup.meta)),
      notify_(std::move(setup.notify)),
      stop_(std::move(setup.stop)),
      clock_(std::move(setup.clock)),
      files_(setup.files ? std::move(setup.files) : os_file_system()),
      trimmer_(setup.trimSilence) {
  started_ = clock_->now();
  tick_at_ = started_ + TICK_PERIOD;
  sidecar_at_ = started_;
  // Left empty without system audio, which turns the silence warning in step() off.
  if (meta_.systemAudio) silent_since_ = started_;
}

// Ends the loop from inside a step: capture is told to stop and the page is told why. With writer_
// empty, a later step() or finish() returns an error instead of writing.
Result<void> MixingLoop::fail(Error error) {
  if (stop_) stop_->store(true);
  emit(events_, "recording-failed", to_compact_json(Failed{error.text}));
  writer_.reset();  // released without finishing: the file keeps what was written
  return std::unexpected(std::move(error));
}

// Must follow a push or drain of trimmer_: their clearing of out_ is what keeps a block from being
// written twice, since this loop leaves the elements in place.
Result<void> MixingLoop::write_blocks() {
  for (auto& block : out_) {
    auto written = writer_->write(block);
    if (!written) return failure(ErrorCode::io, std::move(written.error()));
    mixer_.recycle(std::move(block));  // the next window is cut into it
  }
  return {};
}

// A null chunk means the wait timed out. The windows, the tick and the checkpoint still get their
// turn, so a source gone quiet can pass the mixer's stale limit and the page keeps getting ticks.
Result<void> MixingLoop::step(Chunk* chunk) {
  if (!writer_) return failure(ErrorCode::internal, TEXT_CRASHED);
  if (chunk && chunk->source < SOURCES) {
    auto& resampler = resamplers_[chunk->source];
    // The resampler carries its read position and last sample from block to block, so it is
    // replaced only when the rate changes; a new one for each chunk would break the joins.
    if (!resampler || resampler->rate() != chunk->rate) resampler.emplace(chunk->rate);
    const BlockTiming timing{chunk->stream, chunk->captured};
    if (resampler->passthrough()) {
      mixer_.push(chunk->source, chunk->samples, clock_->now(), timing);  // already at 48 kHz: no copy
    } else {
      resampler->process(chunk->samples, resampled_);
      mixer_.push(chunk->source, resampled_, clock_->now(), timing);
    }
    // Only now, because process() and push() read the samples in place.
    receiver_.give_back(std::move(*chunk));  // its buffer goes back to the sources
  }

  const auto now = clock_->now();
  while (auto window = mixer_.next_window(now)) {
    // Keeps the loudest window since the last tick, so a short sound between two ticks still
    // shows; tick() resets both peaks.
    if (!std::isnan(window->microphone_level)) microphone_peak_ = std::max(microphone_peak_, window->microphone_level);
    if (!std::isnan(window->system_level)) system_peak_ = std::max(system_peak_, window->system_level);

    if (silent_since_) {
      // Only an unbroken run of windows that hold system samples without any level counts as
      // silence. A window with no system samples restarts the timer, so an absent source is not
      // reported as a silent one.
      if (window->system_level > 0.0f || !window->has_system) {
        silent_since_ = now;
      } else if (now - *silent_since_ >= SILENT_SYSTEM_WARNING) {
        silent_since_.reset();  // at most once per recording
        if (notify_) {
          notify_(Notice{"system", std::nullopt, NoticeCode::system_silent, TEXT_SILENT_SYSTEM, NoticeKind::Warning, true});
        }
      }
    }

    const float level = SilenceTrimmer::level_of(window->microphone_level, window->system_level);
    trimmer_.push(std::move(window->samples), out_, level);
    if (auto written = write_blocks(); !written) return fail(written.error());
  }

  if (now >= tick_at_) {
    // If the period were 100 ms and now lay 250 ms past tick_at_, 250 / 100 gives 2 and tick_at_
    // moves on by 300 ms. Missed ticks are skipped instead of sent in a burst, and the later ones
    // stay on the original grid.
    tick_at_ += TICK_PERIOD * ((now - tick_at_) / TICK_PERIOD + 1);  // the next multiple after now
    tick(now);
  }

  if (now - sidecar_at_ >= SIDECAR_PERIOD) {
    // Counted from this checkpoint and not from a fixed grid as tick_at_ is, so a late one is
    // still followed by a full period.
    sidecar_at_ = now;
    // The audio first, then the sidecar that counts it: on the disk the sidecar never claims
    // audio that a power cut could take back.
    if (auto synced = writer_->sync(); !synced) return fail(Error{ErrorCode::io, synced.error()});
    meta_.seconds = writer_->seconds();
    (void)store::save_meta(dir_, meta_, files_);  // a failed checkpoint is retried next period
  }
  return {};
}

void MixingLoop::tick(Clock::Instant now) {
  Tick value;
  // This is the audio written so far, while elapsedSeconds is clock time. The two part when the
  // trimmer holds back or removes quiet windows.
  value.seconds = writer_->seconds();
  value.elapsedSeconds = seconds_between(started_, now);
  value.microphoneLevel = scaled_level(microphone_peak_);
  value.systemLevel = scaled_level(system_peak_);
  emit(events_, "recording-tick", to_compact_json(value));
  microphone_peak_ = 0.0f;
  system_peak_ = 0.0f;
}

// Empties the stages in the order the audio passes them: the mixer's queues, the blocks held by
// the trimmer, then the encoder.
Result<Recorded> MixingLoop::finish() {
  if (!writer_) return failure(ErrorCode::internal, TEXT_CRASHED);
  while (mixer_.has_samples()) {
    // Cut without the readiness rules, so samples left in just one queue still come out; the last
    // window may be shorter than 9600 samples.
    auto window = mixer_.take_window();
    const float level = SilenceTrimmer::level_of(window.microphone_level, window.system_level);
    trimmer_.push(std::move(window.samples), out_, level);
    // fail() is not used here: capture is already over, and the error travels back through run()
    // to stop().
    if (auto written = write_blocks(); !written) {
      writer_.reset();
      return std::unexpected(written.error());
    }
  }
  trimmer_.drain(out_);
  if (auto written = write_blocks(); !written) {
    writer_.reset();
    return std::unexpected(written.error());
  }
  out_.clear();
  if (mixer_.dropped() != 0) {
    std::fprintf(stderr, "[audio] se descartaron %llu muestras por desfase entre las fuentes\n",
                 static_cast<unsigned long long>(mixer_.dropped()));
  }
  // finish() is called on an rvalue, so the writer is moved out first; writer_ is then empty and a
  // second finish() returns an error.
  Mp3Writer writer = std::move(*writer_);
  writer_.reset();
  auto seconds = std::move(writer).finish();
  if (!seconds) return failure(ErrorCode::io, seconds.error());
  // One quiet stretch of 101 windows loses 91 of them: 91 * 9600 = 873600 samples, or 18.2 s.
  return Recorded{*seconds, static_cast<double>(trimmer_.trimmed_samples()) / 48'000.0};
}

Result<Recorded> MixingLoop::run() {
  for (;;) {
    Chunk chunk;
    using std::chrono::milliseconds;
    // The cast drops the fraction, so the extra millisecond makes the wait end just after the tick
    // is due: 40.7 ms becomes 41. An overdue tick can give zero or less, which the clamp raises to
    // 1 ms; a distant one is cut to CHUNK_WAIT.
    const auto to_tick = std::chrono::duration_cast<milliseconds>(tick_at_ - clock_->now()) + milliseconds{1};
    const auto received = receiver_.receive(chunk, std::clamp(to_tick, milliseconds{1}, CHUNK_WAIT));
    if (received == Received::Disconnected) break;
    auto stepped = step(received == Received::Item ? &chunk : nullptr);
    if (!stepped) return std::unexpected(stepped.error());
  }
  // Capture ended. Without a stop, every source ended by itself: the recording cannot go on,
  // so the page is told (it then stops the recording, which keeps the audio so far).
  if (stop_ && !stop_->load()) {
    stop_->store(true);
    emit(events_, "recording-failed", to_compact_json(Failed{TEXT_CRASHED}));
  }
  return finish();
}

// ---------------------------------------------------------------------------------------------
// AudioState

AudioState::AudioState(std::filesystem::path app_data, std::shared_ptr<EventSink> events,
                       std::shared_ptr<SourceFactory> sources, std::shared_ptr<Clock> clock,
                       std::shared_ptr<FileSystem> files)
    : app_data_(std::move(app_data)),
      events_(std::move(events)),
      sources_(std::move(sources)),
      clock_(clock ? std::move(clock) : system_clock()),
      files_(files ? std::move(files) : os_file_system()) {}

AudioState::~AudioState() {
  std::optional<Session> session;
  {
    std::lock_guard lock(mutex_);
    session.swap(session_);
  }
  // The mixing thread still runs finish(), but its result is not read and no final sidecar is
  // written, so the stored metadata keeps finished = false.
  if (session) end_session(*session);
}

void AudioState::end_session(Session& session) {
  session.stop->store(true);
  // Capture goes first: the mixing loop runs until the sources have let go of their sending ends.
  for (auto& thread : session.capture) thread.join();
  session.mixing.join();
}

bool AudioState::is_recording() {
  std::lock_guard lock(mutex_);
  return !broken_ && session_.has_value();
}

bool AudioState::broken() {
  std::lock_guard lock(mutex_);
  return broken_;
}

// Undoes as much of a start as had happened. The stop flag, directory and id are checked because
// an exception can come before they are set. Files are removed last, after capture has ended and
// the writer and lock are released.
std::unexpected<Error> AudioState::abort_start(Starting& starting, Error error) {
  if (starting.stop) starting.stop->store(true);
  for (auto& thread : starting.capture) thread.join();  // a crashed thread is ignored
  starting.capture.clear();
  starting.writer.reset();
  starting.lock.release();
  if (starting.dir && !starting.id.empty()) store::remove_files(*starting.dir, starting.id);
  return std::unexpected(std::move(error));
}

Result<Started> AudioState::start(const StartOptions& options) {
  std::lock_guard lock(mutex_);
  if (broken_) return failure(ErrorCode::broken_state, TEXT_BROKEN_START);
  if (session_) return failure(ErrorCode::busy, TEXT_BUSY);
  // Lives outside the try so that the handlers can still undo what start_locked() had made.
  Starting starting;
  try {
    return start_locked(options, starting);
  } catch (const std::exception& e) {
    // Only an exception marks the state broken, after which start() and stop() refuse to work. An
    // error returned by start_locked() leaves the state usable for another try.
    broken_ = true;
    return abort_start(starting, Error{ErrorCode::internal, TEXT_CANNOT_START + std::string(e.what())});
  } catch (...) {
    broken_ = true;
    return abort_start(starting, Error{ErrorCode::internal, TEXT_CANNOT_START + std::string("error desconocido")});
  }
}

// Runs with mutex_ held. What it acquires is put into starting along the way, so that
// abort_start() can find it.
Result<Started> AudioState::start_locked(const StartOptions& options, Starting& starting) {
  auto dir = store::dir(app_data_);
  if (!dir) return std::unexpected(dir.error());

  starting.id = store::new_id(clock_->wall_ms());
  const std::uint64_t started_at_ms = clock_->wall_ms();

  // The recording is marked as in progress before its file holds anything, for every process
  // that looks at the store (the lock goes with the session, or with this process).
  auto lock = store::lock_recording(*dir, starting.id);
  if (!lock) return std::unexpected(lock.error());
  // Set only once the lock is held: abort_start() deletes files when the directory is known, so a
  // failed lock must not get that far.
  starting.dir = *dir;
  starting.lock = std::move(*lock);
  auto writer = Mp3Writer::create(store::audio_path(*dir, starting.id), files_);
  if (!writer) return abort_start(starting, Error{ErrorCode::io, writer.error()});
  starting.writer.emplace(std::move(*writer));

  starting.stop = make_stop_flag();
  auto [sender, receiver] = make_chunk_channel();
  Notifier notify = make_notifier(events_);

  // The microphone is required, so its failure aborts the start. System audio is optional: its
  // failure becomes the warning in Started and the recording goes on with the microphone alone.
  auto microphone = sources_->start_microphone(SourceContext{sender, starting.stop, notify, clock_}, options.microphone);
  if (!microphone) return abort_start(starting, microphone.error());
  starting.capture.push_back(std::move(microphone->thread));

  bool system_audio = false;
  std::optional<std::string> warning;
  if (options.includeSystemAudio) {
    // A chosen application is recorded on its own in place of the whole output.
    SourceContext context{sender, starting.stop, notify, clock_};
    auto system = options.applicationWindow && !options.applicationWindow->empty()
                      ? sources_->start_application(std::move(context), *options.applicationWindow)
                      : sources_->start_system(std::move(context));
    if (system) {
      starting.capture.push_back(std::move(system->thread));
      system_audio = true;
    } else {
      warning = system.error().text;
    }
  }

  sender.release();  // from now on only the sources hold sending ends

  RecordingMeta meta;
  meta.id = starting.id;
  meta.startedAtMs = started_at_ms;
  meta.seconds = 0.0;
  meta.finished = false;
  meta.systemAudio = system_audio;
  // Saved before the mixing thread exists. From then on that thread updates the sidecar, until
  // stop() has joined it and writes the final one.
  if (auto saved = store::save_meta(*dir, meta, files_); !saved) {
    return abort_start(starting, saved.error());
  }

  // Shared with the mixing thread, which fills it when run() returns. If it is still empty after
  // the join, the loop ended without a result and stop() reports a crash.
  auto result = std::make_shared<std::optional<Result<Recorded>>>();
  auto setup = std::make_shared<MixingSetup>(MixingSetup{events_, std::move(receiver), std::move(*starting.writer), *dir,
                                                         meta, notify, starting.stop, options.trimSilence, clock_, files_});
  starting.writer.reset();
  auto mixing = RecordingThread::spawn(MIXING_THREAD_NAME, [setup, result, events = events_, stop = starting.stop]() mutable {
    try {
      MixingLoop loop(std::move(*setup));
      setup.reset();
      *result = loop.run();
    } catch (...) {
      // A crash of the mixing thread: capture stops and the page is told; stop reports it.
      stop->store(true);
      emit(events, "recording-failed", to_compact_json(Failed{TEXT_CRASHED}));
      throw;
    }
  });
  if (!mixing) return abort_start(starting, Error{ErrorCode::internal, TEXT_CANNOT_START + mixing.error()});

  Session session;
  session.id = starting.id;
  session.capture = std::move(starting.capture);
  session.stop = starting.stop;
  session.mixing = std::move(*mixing);
  session.result = std::move(result);
  session.startedAtMs = started_at_ms;
  session.systemAudio = system_audio;
  session.lock = std::move(starting.lock);
  // The session becomes visible as a whole: mutex_ has been held since start() began, so
  // is_recording() and stop() cannot see a half-built one.
  session_.emplace(std::move(session));

  return Started{starting.id, system_audio, microphone->device, warning};
}

Result<Finished> AudioState::stop() {
  std::optional<Session> taken;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return failure(ErrorCode::broken_state, TEXT_BROKEN_STOP);
    if (!session_) return failure(ErrorCode::not_recording, TEXT_NOTHING_RUNNING);
    // Taken out under the lock but joined without it, so is_recording() can answer meanwhile and a
    // second stop() finds nothing running.
    taken.swap(session_);
  }
  Session& session = *taken;
  session.stop->store(true);
  for (auto& thread : session.capture) thread.join();  // a crashed thread is ignored
  const bool clean = session.mixing.join();
  if (!clean || !session.result->has_value()) return failure(ErrorCode::internal, TEXT_CRASHED);
  // Reached through the shared pointer and then the optional. The mixing thread has been joined,
  // so nothing else writes it now.
  auto recorded = std::move(**session.result);
  if (!recorded) return std::unexpected(recorded.error());

  auto dir = store::dir(app_data_);
  if (!dir) return std::unexpected(dir.error());
  std::error_code error;
  auto size = std::filesystem::file_size(store::audio_path(*dir, session.id), error);
  const std::uint64_t bytes = error ? 0 : static_cast<std::uint64_t>(size);

  RecordingMeta meta;
  meta.id = session.id;
  meta.startedAtMs = session.startedAtMs;
  meta.seconds = recorded->seconds;
  meta.finished = true;
  meta.systemAudio = session.systemAudio;
  if (auto saved = store::save_meta(*dir, meta, files_); !saved) return std::unexpected(saved.error());

  // No audio: an empty file, or (since the encoder closes even an empty stream with one frame of
  // silence) a file that holds no recorded sample.
  if (bytes == 0 || recorded->seconds <= 0.0) {
    session.lock.release();  // over: the store may take its files
    if (auto removed = store::remove(app_data_, session.id); !removed) return std::unexpected(removed.error());
    return failure(ErrorCode::empty_recording, TEXT_EMPTY);
  }
  // The session's lock is still held here and goes with the session on return, after the finished
  // sidecar has been saved.
  return Finished{session.id, recorded->seconds, bytes, recorded->trimmedSeconds};
}

Result<void> AudioState::cancel_recording() {
  std::optional<std::string> noted;
  {
    std::lock_guard lock(mutex_);
    // Noted beforehand because a stop() that fails has already taken the session out, and its
    // files could no longer be found through session_.
    if (!broken_ && session_) noted = session_->id;
  }
  auto stopped = stop();
  // Whether stop() succeeded does not decide the outcome; the removal does. With no recording
  // noted, there is nothing to remove and cancelling succeeds.
  if (stopped) return store::remove(app_data_, stopped->id);
  if (noted) return store::remove(app_data_, *noted);
  return {};
}

}  // namespace quorella::audio
