/*
 * Keeps a capture of the system output mounted until the stop flag is set. Each pass of the loop
 * in run_system() mounts a tap, lets watch() drain it into the sender until it ends, then drops
 * the tap and mounts again. Only the first mount decides the start's report; later failures turn
 * into notices and timed retries. spawn_system() puts that loop on its own thread through
 * spawn_source().
 */
#include "audio/capture/system.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "audio/capture/tap.hpp"
#include "audio/model/records.hpp"

namespace quorella::audio {

namespace {

using namespace std::chrono_literals;
constexpr auto kRetryDelay = 1s;

Notice system_notice(NoticeCode code, NoticeKind kind, std::string message) {
  return Notice{"system", std::nullopt, code, std::move(message), kind, false};
}

}  // namespace

void run_system(OutputHost& host, SourceContext& context, FirstReport& report, Pacer& pacer) {
  const auto& stop = *context.stop;
  auto notify = [&](Notice n) {
    // Calling an empty std::function throws, so a context without a notifier is simply silent.
    if (context.notify) context.notify(n);
  };
  bool first = true;
  bool failing = false;    // the previous mount failed
  bool announced = false;  // this failure streak has had its notice
  std::uint32_t streams = 0;  // every mount gets the next number (the mixer's time line)
  while (!stop.load(std::memory_order_acquire)) {
    // The number advances on failed mounts too, so the numbers of successful ones can have gaps: a
    // success, two failures and a success use 0 and 3.
    auto tap = Tap::mount(host, context.clock, streams++);
    if (!tap) {
      if (first) {
        report.failed(Error{ErrorCode::unavailable, tap.error()});
        return;
      }
      // Later failures in the same streak stay quiet; the flag is cleared only by a mount that
      // succeeds.
      if (!announced) {
        notify(system_notice(NoticeCode::system_lost, NoticeKind::Warning, tap.error()));
        announced = true;
      }
      failing = true;
      sleep_until_stop(pacer, stop, kRetryDelay);
      continue;
    }
    if (first) {
      report.succeeded({});
      first = false;
    }
    if (failing) {
      notify(system_notice(NoticeCode::system_back, NoticeKind::Info, "Volvimos a capturar el audio de la reunión."));
      failing = false;
      announced = false;
    }
    const WatchEnd end = (*tap)->watch(stop, context.sender, pacer);
    if (const std::uint64_t lost = (*tap)->take_overflow(); lost != 0) {
      std::fprintf(stderr, "[audio] el anillo del sistema descartó %" PRIu64 " muestras: no se vació a tiempo\n", lost);
    }
    if (end == WatchEnd::OutputChanged) {
      notify(system_notice(NoticeCode::output_switched, NoticeKind::Info, "Cambiaste la salida de audio, seguimos grabando por la nueva."));
    } else if (end == WatchEnd::Broken) {
      std::fprintf(stderr, "[audio] la captura del sistema se cortó; la montamos de nuevo\n");
    }
    // The old capture is torn down before the loop mounts the next one, with no delay in between;
    // only a failed mount waits kRetryDelay.
    tap->reset();
  }
  // The context belongs to the caller and may outlive this call, so the sending end is given up
  // explicitly as soon as the loop ends.
  context.sender.release();
}

Result<StartedSource> spawn_system(std::shared_ptr<OutputHost> host, SourceContext context,
                                   std::shared_ptr<Pacer> pacer) {
  SourceTexts texts{"quorella-audio-sistema", "No se pudo arrancar la captura del sistema: ",
                    "La captura del audio del sistema no llegó a arrancar."};
  // The lambda owns the host and pacer because run_system() takes plain references, which must
  // stay valid while the thread runs; it is mutable because the sender in the context gets
  // released.
  return spawn_source(texts, [host = std::move(host), context = std::move(context),
                              pacer = std::move(pacer)](FirstReport& report) mutable {
    run_system(*host, context, report, *pacer);
  });
}

}  // namespace quorella::audio
