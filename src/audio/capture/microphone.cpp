#include "audio/capture/microphone.hpp"

#include <chrono>
#include <cstdio>

#include "audio/capture/devices.hpp"
#include "audio/capture/timeline.hpp"
#include "audio/model/records.hpp"

namespace quorella::audio {

namespace {

using namespace std::chrono_literals;
constexpr auto kStep = 100ms;
constexpr auto kCheckPeriod = 1s;
// Callbacks closer together than this belong to one burst of deliveries.
constexpr auto kBurstGap = 2ms;

Notice mic_notice(std::optional<std::string> device, NoticeCode code, NoticeKind kind, std::string message) {
  return Notice{"microphone", std::move(device), code, std::move(message), kind, false};
}

// What a stream's data callback fills: mono samples gathered until a batch is complete, then
// sent as one Chunk stamped with its last sample's place on the stream's DeliveryTimeline. The
// platform may hand over the data of a while in one burst of callbacks: a complete batch goes
// out when the next burst begins (a callback more than kBurstGap after the previous one), so a
// Chunk holds whole bursts.
// Owned by the callback, so it lives exactly as long as the stream; the samples still gathered
// go out when it is released (on the thread that releases the stream, after its last callback).
class MicBatch {
 public:
  MicBatch(ChunkSender out, std::shared_ptr<Clock> clock, std::uint32_t stream, InputConfig config)
      : out_(std::move(out)), clock_(std::move(clock)), stream_(stream), config_(config), timeline_(config.rate) {
    pending_.reserve(2 * kMicrophoneBatch);
  }
  ~MicBatch() { send(pending_.size()); }
  MicBatch(const MicBatch&) = delete;
  MicBatch& operator=(const MicBatch&) = delete;

  void add(const float* data, std::size_t samples) {
    const std::size_t before = pending_.size();
    append_mono(data, samples, config_.channels, pending_);
    if (pending_.size() == before) return;
    if (!clock_) {  // no instants to keep apart: by count alone
      if (pending_.size() >= kMicrophoneBatch) send(pending_.size());
      return;
    }
    const auto now = clock_->now();
    const bool cut = before >= kMicrophoneBatch && (now - last_ > kBurstGap || before >= 2 * kMicrophoneBatch);
    total_ += pending_.size() - before;
    timeline_.delivered(now, total_);  // this delivery places the batch before it too
    if (cut) send(before);
    last_ = now;
  }

 private:
  // Sends the first `count` samples gathered (stamped as of the previous delivery) and keeps
  // the rest.
  void send(std::size_t count) {
    if (count == 0) return;
    std::vector<float> rest;
    if (auto used = out_.spare()) rest = std::move(used->samples);  // a mixed chunk's buffer
    rest.clear();
    rest.reserve(2 * kMicrophoneBatch);
    rest.assign(pending_.begin() + static_cast<std::ptrdiff_t>(count), pending_.end());
    const std::uint64_t end = total_ - rest.size();
    pending_.resize(count);
    Chunk chunk{std::move(pending_), config_.rate, kMicrophoneSource};
    chunk.stream = stream_;
    if (clock_) chunk.captured = timeline_.at(end, last_);
    out_.send(std::move(chunk));
    pending_ = std::move(rest);
  }

  ChunkSender out_;
  std::shared_ptr<Clock> clock_;
  std::uint32_t stream_;
  InputConfig config_;
  std::vector<float> pending_;
  Clock::Instant last_{};
  std::uint64_t total_ = 0;  // samples delivered so far
  DeliveryTimeline timeline_;
};

}  // namespace

Result<MicCapture> open_microphone(InputHost& host, const std::optional<std::string>& chosen, const ChunkSender& sender,
                                   std::shared_ptr<Clock> clock, std::uint32_t stream) {
  std::optional<HostDevice> device;
  if (chosen) device = find(host, *chosen);
  if (!device) device = host.default_input();
  if (!device) return failure(ErrorCode::unavailable, "No encontramos ningún micrófono conectado.");

  MicCapture capture;
  capture.name = name_of(*device).value_or("el dispositivo");
  capture.identity = identity(host, *device).value_or(capture.name);
  capture.failed = std::make_shared<std::atomic<bool>>(false);

  const InputConfig config = kMicrophoneFormat;
  auto on_data = [batch = std::make_shared<MicBatch>(sender, std::move(clock), stream, config)](
                     const float* data, std::size_t samples) { batch->add(data, samples); };
  auto on_error = [failed = capture.failed](const std::string& error) {
    std::fprintf(stderr, "[audio] error en el dispositivo: %s\n", error.c_str());
    failed->store(true, std::memory_order_release);
  };
  auto built = host.build_stream(*device, config, std::move(on_data), std::move(on_error));
  if (!built) return failure(ErrorCode::unavailable, "No pudimos abrir el dispositivo: " + built.error());
  if (auto started = (*built)->start(); !started) {
    return failure(ErrorCode::unavailable, "No pudimos empezar a grabar " + capture.name + ": " + started.error());
  }
  capture.stream = std::move(*built);
  return capture;
}

void run_microphone(InputHost& host, SourceContext& context, const std::optional<std::string>& chosen,
                    FirstReport& report, Pacer& pacer) {
  const auto& stop = *context.stop;
  Clock& clock = *context.clock;
  auto notify = [&](Notice n) {
    if (context.notify) context.notify(n);
  };
  std::uint32_t streams = 0;  // every stream opened gets the next number (the mixer's time line)
  auto open = [&](const std::optional<std::string>& which) {
    auto opened = open_microphone(host, which, context.sender, context.clock, streams);
    if (opened) ++streams;
    return opened;
  };

  auto first = open(chosen);
  if (!first) {
    report.failed(first.error());
    return;
  }
  std::optional<MicCapture> current(std::move(*first));
  report.succeeded(current->name);
  if (chosen && *chosen != current->identity && *chosen != current->name) {
    notify(mic_notice(current->name, NoticeCode::microphone_substituted, NoticeKind::Warning,
                      "No encontramos el micrófono que elegiste. Estamos grabando con " + current->name + "."));
  }

  // One try of the lost state. A chosen microphone that is there but does not open gets a few
  // tries; then the default input, when it is another device, stands in for it until it opens
  // (checked below, once a second). When nothing can stand in, the chosen one is tried again.
  auto reopen = [&](bool stand_in) {
    if (chosen && stand_in) {
      const auto wanted = find(host, *chosen);
      const auto fallback = host.default_input();
      if (wanted && fallback && fallback->key != wanted->key) {
        if (auto opened = open(std::nullopt)) return opened;
      }
    }
    return open(chosen);
  };

  auto last_check = clock.now();
  int chosen_failures = 0;  // failed opens in a row of a chosen microphone that is present
  int failures = 0;         // failed opens in a row while no microphone records
  bool announced = false;   // this streak's "no microphone works" notice went out
  std::string lost_name;    // the device that stopped responding
  std::string last_error;   // the last open error written to stderr in this streak
  auto log_once = [&](const std::string& error) {  // once per cause, not once a second
    if (error == last_error) return;
    last_error = error;
    std::fprintf(stderr, "[audio] %s\n", error.c_str());
  };
  while (!stop.load(std::memory_order_acquire)) {
    pacer.sleep_for(kStep);
    if (stop.load(std::memory_order_acquire)) break;
    const auto now = clock.now();

    if (!current) {  // lost: try again once a second
      if (now - last_check < kCheckPeriod) continue;
      last_check = now;
      auto again = reopen(chosen_failures >= kChosenRetries);
      if (again) {
        chosen_failures = 0;
        failures = 0;
        announced = false;
        last_error.clear();
        current.emplace(std::move(*again));
        notify(mic_notice(current->name, NoticeCode::microphone_back, NoticeKind::Info, "Volvimos a grabar con " + current->name + "."));
        continue;
      }
      if (chosen && find(host, *chosen)) ++chosen_failures;
      ++failures;
      log_once(again.error().text);
      // The tries of the chosen microphone and of the one that would stand in are spent: the
      // recording goes on without a microphone (the system audio, when it runs, still records),
      // and the user hears about it once; the tries go on at the same pace.
      if (!announced && failures > kChosenRetries) {
        announced = true;
        notify(mic_notice(lost_name.empty() ? std::nullopt : std::optional<std::string>(lost_name),
                          NoticeCode::microphone_none, NoticeKind::Warning, TEXT_NO_MICROPHONE_WORKS));
      }
      continue;
    }

    if (current->failed->load(std::memory_order_acquire)) {
      notify(mic_notice(std::nullopt, NoticeCode::microphone_lost, NoticeKind::Warning,
                        current->name + " dejó de responder. Seguimos intentando con lo que haya conectado."));
      last_check = now;
      lost_name = current->name;
      current.reset();
      continue;
    }

    if (now - last_check < kCheckPeriod) continue;
    last_check = now;
    // The right device: the choice when it is present, else the system's default input.
    std::optional<HostDevice> right = chosen ? find(host, *chosen) : host.default_input();
    if (!right) continue;
    const auto right_id = identity(host, *right);
    if (!right_id || *right_id == current->identity) continue;
    if (chosen) {
      // Back to the chosen microphone: open it beside the stand-in, which stays until it does.
      auto back = open(chosen);
      if (!back) {
        log_once(back.error().text);
        continue;
      }
      last_error.clear();
      current.reset();
      current.emplace(std::move(*back));
      notify(mic_notice(current->name, NoticeCode::microphone_switched, NoticeKind::Info, "Ahora se graba con " + current->name + "."));
      continue;
    }
    current.reset();
    if (auto moved = open(chosen)) {
      current.emplace(std::move(*moved));
      notify(mic_notice(current->name, NoticeCode::microphone_switched, NoticeKind::Info, "Ahora se graba con " + current->name + "."));
    } else {
      notify(mic_notice(std::nullopt, NoticeCode::microphone_switch_failed, NoticeKind::Warning, moved.error().text));
    }
  }
  current.reset();
  context.sender.release();
}

Result<StartedSource> spawn_microphone(std::shared_ptr<InputHost> host, SourceContext context,
                                       std::optional<std::string> chosen, std::shared_ptr<Pacer> pacer) {
  SourceTexts texts{"quorella-microfono", "No se pudo arrancar la captura del micrófono: ",
                    "La captura del micrófono no llegó a arrancar."};
  return spawn_source(texts, [host = std::move(host), context = std::move(context), chosen = std::move(chosen),
                              pacer = std::move(pacer)](FirstReport& report) mutable {
    run_microphone(*host, context, chosen, report, *pacer);
  });
}

}  // namespace quorella::audio
