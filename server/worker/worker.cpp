/*
 * Runs queued jobs on one background thread, each from claim to final state: decode to WAV,
 * transcribe if a program is configured, draft, store the result. The loop goes straight to the
 * next job after one has run and otherwise sleeps until woken or two seconds pass. Cancellation
 * and shutdown share one check, polled while external programs run and repeated between the
 * stages, and such a job is left without a final state here.
 */
#include "worker/worker.hpp"

#include <filesystem>
#include <iostream>

#include "api/jobs.hpp"
#include "storage/data_dir.hpp"
#include "storage/objects.hpp"
#include "worker/audio.hpp"
#include "worker/draft.hpp"
#include "worker/subprocess.hpp"
#include "worker/vad.hpp"

namespace quorella_local {

namespace {
namespace fs = std::filesystem;

struct Transcript {
  bool ok = false;
  std::string text;
  std::string error;  // Spanish, when !ok
};

// Every argument holding {wav} gets the path in its place; if none does, the path becomes the last
// argument. cfg.transcribe_cmd must not be empty, since argv[0] is the program to run.
Transcript transcribe(const Config& cfg, const fs::path& wav, const std::function<bool()>& cancelled) {
  std::vector<std::string> argv = cfg.transcribe_cmd;
  bool placed = false;
  for (auto& a : argv) {
    const size_t at = a.find("{wav}");
    if (at != std::string::npos) {
      a.replace(at, 5, wav.string());
      placed = true;
    }
  }
  if (!placed) argv.push_back(wav.string());
  auto r = run_process(argv, "", cfg.transcribe_timeout_s, cancelled);
  if (!r) {
    switch (r.error()) {
      case ProcessFailure::start_failed: return {false, "", "no se pudo ejecutar " + argv[0]};
      case ProcessFailure::timed_out: return {false, "", "el programa de transcripción superó el tiempo límite"};
      case ProcessFailure::cancelled: return {false, "", "cancelado"};
      case ProcessFailure::output_too_large: return {false, "", "el programa de transcripción devolvió demasiado texto"};
    }
  }
  if (r->exit_code != 0)
    return {false, "", "el programa de transcripción terminó con el código " + std::to_string(r->exit_code)};
  if (r->out.find_first_not_of(" \t\r\n") == std::string::npos)
    return {false, "", "el programa de transcripción no devolvió texto"};
  return {true, r->out, ""};
}
}  // namespace

void Worker::start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  // Requeue before the thread exists, or a job it had just claimed could be taken for an
  // interrupted one.
  if (int n = requeue_interrupted(ctx_))
    std::cerr << "[worker] " << n << " interrupted job(s) queued again\n";
  thread_ = std::thread([this] { loop(); });
}

void Worker::stop() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
}

void Worker::wake() {
  {
    // Setting the flag under the mutex keeps a wake-up from slipping in between the waiter's test
    // and its sleep. A wake during a job stays recorded, so the next wait returns at once.
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Worker::loop() {
  while (!stopping_) {
    bool ran = false;
    try {
      ran = run_one();
    } catch (const std::exception& e) {
      // After an exception `ran` is still false, so the loop waits before trying again instead of
      // spinning.
      std::cerr << "[worker] " << e.what() << "\n";
    }
    if (ran) continue;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2), [this] { return woken_ || stopping_.load(); });
    woken_ = false;
  }
}

bool Worker::run_one() {
  auto job = claim_next_job(ctx_);
  if (!job) return false;
  const std::string id = job->id;
  const fs::path work_dir = ctx_.cfg.data_dir / "work";
  const fs::path wav = work_dir / (id + ".wav");
  std::error_code ec;
  make_private_dirs(ctx_.cfg.data_dir, work_dir);
  // Removes the WAV on every way out, exceptions included; the error_code overload keeps the
  // destructor from throwing when the file was never made.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove(p, e);
    }
  } cleanup{wav};
  // A cancelled job stops here; a server shutdown leaves it "processing" to be queued again.
  auto cancelled = [&] { return stopping_.load() || !job_is_active(ctx_.db, id); };
  auto fail = [&](const std::string& msg, const std::optional<std::string>& md = std::nullopt,
                  const std::optional<std::string>& model = std::nullopt) {
    finish_job(ctx_, id, "failed", md, msg, model);
    std::cerr << "[worker] job " << id << " failed: " << msg << "\n";
    return true;
  };

  const fs::path audio = object_file(ctx_, kAudioBucket, job->audio_path);
  if (!find_object(ctx_, kAudioBucket, job->audio_path) || !fs::is_regular_file(audio, ec))
    return fail("No encontramos el audio subido. Vuelve a intentarlo.");
  auto decoded = decode_to_wav(audio, wav);
  if (!decoded) return fail("No pudimos leer el audio: " + decoded.error().text + ".");
  if (cancelled()) return true;

  std::optional<std::string> transcript;
  if (!ctx_.cfg.transcribe_cmd.empty()) {
    Transcript t = transcribe(ctx_.cfg, wav, cancelled);
    // Tested before t.ok, because a cancelled program also comes back as not ok and would be
    // recorded as a failure.
    if (cancelled()) return true;
    if (!t.ok) return fail("La transcripción falló: " + t.error + ".");
    transcript = t.text;
  }
  if (!set_job_phase(ctx_, id, "redaccion")) return true;

  Draft draft;
  // An empty optional means no transcription program is configured; a failed transcription has
  // already returned above.
  if (!transcript) {
    draft = stretches_draft(job->audio_name, find_speech(decoded->frame_db, kFrameMs), decoded->seconds);
  } else if (!ctx_.cfg.draft_cmd.empty() || !ctx_.cfg.draft_url.empty()) {
    // The command wins when both are configured. The chat call takes no cancellation callback, so
    // a cancel during it is noticed only once it returns.
    auto d = !ctx_.cfg.draft_cmd.empty() ? draft_with_command(ctx_.cfg, *transcript, cancelled)
                                         : draft_with_chat(ctx_.cfg, *transcript, job->audio_name);
    if (cancelled()) return true;
    if (!d)
      return fail("No pudimos redactar el acta (" + d.error() + "). Guardamos la transcripción.",
                  transcript_document(*transcript, job->audio_name));
    draft = *d;
  } else {
    draft = basic_draft(*transcript, job->audio_name);
  }
  if (finish_job(ctx_, id, "completed", draft.markdown, std::nullopt, draft.model))
    std::cerr << "[worker] job " << id << " completed (" << draft.model << ")\n";
  return true;
}

}  // namespace quorella_local
