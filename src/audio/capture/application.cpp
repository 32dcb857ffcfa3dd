/*
 * Records one application's sound by tapping each of its playback streams and mixing them on a
 * bus, and falls back to the whole system output while the application has none. One loop drives
 * it all: each step sleeps, refreshes the stream list when due, then runs either the application
 * step or the whole-output step. Both send chunks to the same sender, and each new stretch takes
 * the next timeline number. Failures after the start are retried and reported as notices or log
 * lines; only the first listing or first mount can fail the start.
 */
#include "audio/capture/application.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "audio/capture/stream_bus.hpp"
#include "audio/capture/tap.hpp"
#include "audio/model/records.hpp"

namespace quorella::audio {

namespace {

using namespace std::chrono_literals;
constexpr auto kRetryDelay = 1s;          // a failed mount of the whole output
constexpr auto kStreamRetryDelay = 250ms;  // a stream whose capture could not be made
constexpr int kListEvery = 10;             // steps between listings when nothing says so
constexpr std::uint32_t kBusRate = 48000;

Notice system_notice(NoticeCode code, NoticeKind kind, std::string message) {
  return Notice{"system", std::nullopt, code, std::move(message), kind, false};
}

class ApplicationCapture {
 public:
  ApplicationCapture(AppHost& host, SourceContext& context, Pacer& pacer, std::string application)
      : host_(host), context_(context), pacer_(pacer), application_(std::move(application)) {}

  void run(FirstReport& report) {
    const auto& stop = *context_.stop;
    // Read the counter before listing: a change that lands during the listing then still differs
    // from seen_ and causes another one.
    seen_ = host_.changes();
    auto listed = host_.playback_streams();
    if (!listed) {
      report.failed(Error{ErrorCode::unavailable, TEXT_APPS_UNREADABLE + listed.error()});
      return;
    }
    mine_ = streams_of(*listed, application_);
    const auto start = now();
    if (mine_.empty()) {
      auto tap = Tap::mount(host_, context_.clock, timeline_++);
      if (!tap) {
        report.failed(Error{ErrorCode::unavailable, tap.error()});
        return;
      }
      whole_ = std::move(*tap);
      report.succeeded({});
      notify(system_notice(NoticeCode::application_gone, NoticeKind::Warning, TEXT_APP_GONE));
    } else {
      bus_stream_ = timeline_++;
      // Streams that cannot be tapped yet do not fail the start; follow schedules their retry and
      // the absence limit covers the case where none ever opens.
      follow(start);
      report.succeeded({});
    }
    int step = 0;
    while (!stop.load(std::memory_order_acquire)) {
      sleep_until_stop(pacer_, stop, kDrainPeriod);
      const auto t = now();
      ++step;
      if (const auto changes = host_.changes(); changes != seen_ || step % kListEvery == 0) {
        seen_ = changes;
        relist();
      }
      // whole_failing_ keeps the loop in whole-output mode while no tap is mounted, so the mount
      // is retried there.
      if (whole_ || whole_failing_) {
        whole_step(t);
      } else {
        app_step(t);
      }
    }
    // The end: what is still waiting goes out, then everything is released.
    if (whole_) {
      whole_->drain(context_.sender);
    } else {
      drain_streams(now());
      send(bus_.flush(), now());
    }
    taps_.clear();
    whole_.reset();
    context_.sender.release();
  }

 private:
  // `stream` is the listing entry as it was when the tap was made; comparing its output with a
  // newer listing shows that the stream has moved.
  struct Followed {
    PlaybackStream stream;
    std::unique_ptr<Tap> tap;
  };

  Clock::Instant now() const { return context_.clock ? context_.clock->now() : std::chrono::steady_clock::now(); }
  void notify(const Notice& n) {
    if (context_.notify) context_.notify(n);
  }

  void relist() {
    auto listed = host_.playback_streams();
    if (!listed) {
      if (!list_failing_) std::fprintf(stderr, "[audio] no pudimos leer los flujos de la aplicación: %s\n", listed.error().c_str());
      list_failing_ = true;
      // The change counter was already stored, so the next attempt comes with a new change or at
      // the next tenth step.
      return;  // keep following what we know
    }
    list_failing_ = false;
    mine_ = streams_of(*listed, application_);
  }

  // Makes the captured streams those of `mine_`: drops the gone, broken and moved ones (after
  // their last samples) and captures the others.
  void follow(Clock::Instant t) {
    for (auto it = taps_.begin(); it != taps_.end();) {
      const PlaybackStream* now_listed = nullptr;
      for (const auto& s : mine_) {
        if (s.index == it->first) now_listed = &s;
      }
      const bool moved = now_listed != nullptr && now_listed->output != it->second.stream.output;
      const bool broken = it->second.tap->check(false).has_value();
      if (now_listed != nullptr && !moved && !broken) {
        ++it;
        continue;
      }
      // Order matters: the tap's remaining samples go to the bus before its lane is removed and
      // the tap destroyed. A moved or broken stream is still in mine_, so the loop below can tap
      // it again in this same call.
      std::vector<float> last;
      it->second.tap->drain_into(last);
      if (!last.empty()) bus_.push(it->first, last, t);
      bus_.remove(it->first);
      if (now_listed != nullptr) std::fprintf(stderr, "[audio] el flujo %" PRIu32 " de la aplicación se movió o se cortó; lo escuchamos de nuevo\n", it->first);
      it = taps_.erase(it);
    }
    for (const auto& s : mine_) {
      if (taps_.contains(s.index)) continue;
      if (auto r = retry_at_.find(s.index); r != retry_at_.end() && t < r->second) continue;
      auto tap = Tap::adopt(host_, s.output, host_.create_stream_tap(s), context_.clock, bus_stream_);
      if (!tap) {
        // The insert succeeds once per stream index, so retries every 250 ms do not repeat the log
        // line.
        if (unopened_.insert(s.index).second) {
          std::fprintf(stderr, "[audio] no pudimos escuchar el flujo %" PRIu32 " de la aplicación: %s\n", s.index, tap.error().c_str());
        }
        retry_at_[s.index] = t + kStreamRetryDelay;
        continue;
      }
      retry_at_.erase(s.index);
      taps_.emplace(s.index, Followed{s, std::move(*tap)});
      bus_.push(s.index, {}, t);  // its lane starts now: the line waits for its first block
    }
    // Forget retry times of streams no longer listed, so the map does not grow and a reused index
    // is not held back by an old delay.
    std::erase_if(retry_at_, [&](const auto& r) {
      for (const auto& s : mine_) if (s.index == r.first) return false;
      return true;
    });
  }

  void drain_streams(Clock::Instant t) {
    for (auto& [index, followed] : taps_) {
      scratch_.clear();
      followed.tap->drain_into(scratch_);
      if (!scratch_.empty()) bus_.push(index, scratch_, t);
      if (const std::uint64_t lost = followed.tap->take_overflow(); lost != 0) {
        std::fprintf(stderr, "[audio] el anillo de la aplicación descartó %" PRIu64 " muestras: no se vació a tiempo\n", lost);
      }
    }
  }

  void send(StreamBus::Block block, Clock::Instant t) {
    if (block.samples.empty()) return;
    Chunk chunk{std::move(block.samples), kBusRate, kSystemSource};
    chunk.stream = bus_stream_;
    if (context_.clock) {
      // `behind` counts samples at the bus rate, so the capture time is moved back by that much:
      // 480 samples at 48000 Hz give 10,000,000 ns, or 10 ms before t. The 64-bit cast keeps the
      // product from overflowing in a narrower type.
      chunk.captured = t - std::chrono::nanoseconds(static_cast<std::int64_t>(block.behind) * 1'000'000'000 / kBusRate);
    }
    context_.sender.send(std::move(chunk));
  }

  // Taps are matched to the list first, then drained into the bus, and only then is a mixed block
  // taken, so new samples can be part of this step's block.
  void app_step(Clock::Instant t) {
    follow(t);
    drain_streams(t);
    send(bus_.take(t), t);
    if (!taps_.empty()) {
      absent_since_.reset();
      return;
    }
    // Absence means no open tap, so it also runs while the application is listed but none of its
    // streams can be captured. One open tap resets it.
    if (!absent_since_) absent_since_ = t;
    if (t - *absent_since_ < host_.absence_limit()) return;
    // Nothing of the application for the whole limit: record everything it would have played.
    send(bus_.flush(), t);
    retry_at_.clear();
    absent_since_.reset();
    notify(system_notice(NoticeCode::application_gone, NoticeKind::Warning, TEXT_APP_GONE));
    mount_whole(t);
  }

  void mount_whole(Clock::Instant t) {
    auto tap = Tap::mount(host_, context_.clock, timeline_++);
    if (tap) {
      whole_ = std::move(*tap);
      // Sent only after a failed mount; a remount that works at once, as after an output switch,
      // does not claim that sound was lost.
      if (whole_failing_) notify(system_notice(NoticeCode::system_back, NoticeKind::Info, "Volvimos a capturar el audio de la reunión."));
      whole_failing_ = false;
      whole_announced_ = false;
      return;
    }
    // A run of failed mounts is announced once, although it is retried every second; a successful
    // mount arms the notice again.
    if (!whole_announced_) notify(system_notice(NoticeCode::system_lost, NoticeKind::Warning, tap.error()));
    whole_announced_ = true;
    whole_failing_ = true;
    whole_retry_ = t + kRetryDelay;
  }

  void whole_step(Clock::Instant t) {
    // The whole output stays mounted while the application's streams are tried, so a failed
    // attempt leaves no hole in the recording. app_retry_ limits these attempts to one per second.
    if (!mine_.empty() && t >= app_retry_) {
      follow(t);
      if (!taps_.empty()) {
        // The application plays again: back to its streams, on a new stretch of the time line.
        if (whole_) whole_->drain(context_.sender);
        whole_.reset();
        whole_failing_ = false;
        whole_announced_ = false;
        bus_ = StreamBus(kBusRate);
        bus_stream_ = timeline_++;
        notify(system_notice(NoticeCode::application_back, NoticeKind::Info, TEXT_APP_BACK));
        return;
      }
      app_retry_ = t + kRetryDelay;  // its streams cannot be captured yet: keep the whole output
    }
    if (!whole_) {
      if (t >= whole_retry_) mount_whole(t);
      return;
    }
    whole_->drain(context_.sender);
    if (const std::uint64_t lost = whole_->take_overflow(); lost != 0) {
      std::fprintf(stderr, "[audio] el anillo del sistema descartó %" PRIu64 " muestras: no se vació a tiempo\n", lost);
    }
    if (auto end = whole_->check()) {
      // Collects what arrived between the drain above and the check, before the tap is dropped.
      whole_->drain(context_.sender);
      whole_.reset();
      if (*end == WatchEnd::OutputChanged) {
        notify(system_notice(NoticeCode::output_switched, NoticeKind::Info, "Cambiaste la salida de audio, seguimos grabando por la nueva."));
      } else {
        std::fprintf(stderr, "[audio] la captura del sistema se cortó; la montamos de nuevo\n");
      }
      mount_whole(t);
    }
  }

  AppHost& host_;
  SourceContext& context_;
  Pacer& pacer_;
  std::string application_;

  std::uint64_t seen_ = 0;
  bool list_failing_ = false;
  std::vector<PlaybackStream> mine_;
  std::map<std::uint32_t, Followed> taps_;
  std::map<std::uint32_t, Clock::Instant> retry_at_;
  std::set<std::uint32_t> unopened_;  // streams whose failed capture was logged
  StreamBus bus_{kBusRate};
  std::vector<float> scratch_;
  std::uint32_t timeline_ = 0;  // every stretch (the application's streams, a mount of the whole output) gets the next number
  std::uint32_t bus_stream_ = 0;
  std::optional<Clock::Instant> absent_since_;

  std::unique_ptr<Tap> whole_;
  bool whole_failing_ = false;
  bool whole_announced_ = false;
  Clock::Instant whole_retry_{};
  Clock::Instant app_retry_{};
};

}  // namespace

// Blocks the calling thread until the context's stop flag is set or the start fails. host, context
// and pacer are held by reference and must outlive the call.
void run_application(AppHost& host, SourceContext& context, FirstReport& report, Pacer& pacer,
                     const std::string& application) {
  ApplicationCapture(host, context, pacer, application).run(report);
}

Result<StartedSource> spawn_application(std::shared_ptr<AppHost> host, SourceContext context, std::string application,
                                        std::shared_ptr<Pacer> pacer) {
  SourceTexts texts{"quorella-audio-sistema", "No se pudo arrancar la captura del sistema: ",
                    "La captura del audio del sistema no llegó a arrancar."};
  // The closure takes over host, context and pacer, which keeps alive the objects that
  // run_application uses only by reference.
  return spawn_source(texts, [host = std::move(host), context = std::move(context), application = std::move(application),
                              pacer = std::move(pacer)](FirstReport& report) mutable {
    run_application(*host, context, report, *pacer, application);
  });
}

}  // namespace quorella::audio
