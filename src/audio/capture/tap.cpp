/*
 * Captures the system's default output and hands its samples on as Chunks. mount looks up the
 * output and has the host create a capture; adopt checks the capture's format, builds the ring and
 * the IoContext around it and starts it. watch alternates sleeping, drain and check until the stop
 * flag, an output change or a broken capture ends it. drain and drain_into take from the same ring
 * and both advance popped_, the stream position from which drain dates its Chunks. Calls that read
 * the ring or the platform need a Tap that adopt has completed.
 */
#include "audio/capture/tap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorella::audio {

bool accepts(const TapFormat& f) { return f.float32 && f.channels == 1; }

std::string mount_error_text(const TapError& e, std::string_view platform) {
  const std::string status = " (" + e.status + ")";
  switch (e.step) {
    case TapStep::DefaultOutput: return "No encontramos la salida de audio del sistema" + status;
    case TapStep::OutputUid: return "No pudimos identificar la salida de audio" + status;
    case TapStep::CreateTap: return std::string(platform) + " no nos dejó escuchar el audio del sistema" + status;
    case TapStep::TapFormat: return "No pudimos leer el formato del audio del sistema" + status;
    case TapStep::TapUid: return "No pudimos identificar la captura" + status;
    case TapStep::CreateDevice: return "No pudimos preparar el dispositivo de captura" + status;
    case TapStep::RegisterIo: return "No pudimos enganchar la captura del sistema" + status;
    case TapStep::Start: return "No pudimos empezar a capturar el sistema" + status;
  }
  return "No pudimos capturar el audio del sistema" + status;
}

// The upper bound is tested before the cast because converting a double beyond the integer's range
// is undefined. 44100.7 gives 44100, 5e9 gives 4294967295 and 0.0 gives 0.
std::uint32_t clamp_rate(double rate) {
  if (!(rate > 0.0)) return 0;  // NaN and negatives
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return rate >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rate);
}

std::expected<std::unique_ptr<Tap>, std::string> Tap::mount(OutputHost& host, std::shared_ptr<Clock> clock,
                                                             std::uint32_t stream) {
  const auto changes = host.output_changes();  // before the question: a change after it is seen
  auto uid = host.default_output_uid();
  if (!uid) return std::unexpected(mount_error_text(uid.error(), host.platform_name()));
  auto created = host.create_tap(*uid);
  // A failed create_tap is not tested here: adopt takes the expected as it is and turns its error
  // into text.
  return adopt(host, *uid, std::move(created), std::move(clock), stream, changes);
}

std::expected<std::unique_ptr<Tap>, std::string> Tap::adopt(OutputHost& host, std::string output_uid,
                                                             std::expected<std::unique_ptr<PlatformTap>, TapError> created,
                                                             std::shared_ptr<Clock> clock, std::uint32_t stream,
                                                             std::optional<std::uint64_t> changes) {
  const auto platform = host.platform_name();
  if (!created) return std::unexpected(mount_error_text(created.error(), platform));
  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys the half-built Tap through its destructor.
  std::unique_ptr<Tap> tap(new Tap(host, std::move(output_uid)));
  tap->clock_ = std::move(clock);
  tap->stream_ = stream;
  tap->platform_ = std::move(*created);

  auto format = tap->platform_->format();
  if (!format) return std::unexpected(mount_error_text(format.error(), platform));
  if (!accepts(*format)) return std::unexpected(std::string("El audio del sistema llegó en un formato que no entendemos."));

  // Ring, counter and IoContext must exist before start(), since the callback may run as soon as
  // the platform has the IoContext's address.
  auto [producer, consumer] = make_ring(kSystemRingCapacity);
  tap->consumer_ = std::move(consumer);
  tap->overflow_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  tap->io_ = std::make_unique<IoContext>(std::move(producer), tap->overflow_, tap->clock_);
  tap->changes_ = changes;

  if (auto started = tap->platform_->start(tap->io_.get()); !started) {
    return std::unexpected(mount_error_text(started.error(), platform));
  }
  tap->rate_ = clamp_rate(tap->platform_->nominal_rate().value_or(format->sample_rate));
  // The timeline built with rate 0 ignores deliveries, so it is replaced once the rate is known.
  tap->timeline_ = DeliveryTimeline(tap->rate_);
  return tap;
}

Tap::~Tap() {
  platform_.reset();  // stopped and destroyed: no IO callback after this
  io_.reset();
}

void Tap::drain(ChunkSender& sender) {
  // The samples are placed on the stream's delivery timeline: the last delivery's instant and
  // the count delivered by then (about: samples delivered after the instant was read only make
  // the estimate a little early, never late). Without delivery instants: about now.
  Clock::Instant latest{};
  if (clock_) {
    const std::int64_t delivered = io_ ? io_->delivered.load(std::memory_order_acquire) : 0;
    latest = delivered != 0 ? Clock::Instant(std::chrono::nanoseconds(delivered)) : clock_->now();
    // Everything that ever entered the ring counts, popped or still waiting. With 9600 popped and
    // 4800 waiting the total is 14400, which at 48000 Hz puts the stream's start at 300 ms before
    // `latest`.
    if (const std::uint64_t total = popped_ + consumer_.available(); total > 0) timeline_.delivered(latest, total);
  }
  for (;;) {
    // Read again on each turn, so samples arriving during the drain go out too. 20000 waiting
    // samples leave as blocks of 9600, 9600 and 800.
    const std::size_t waiting = consumer_.available();
    if (waiting == 0) return;
    std::vector<float> block;
    if (auto used = sender.spare()) block = std::move(used->samples);  // a mixed chunk's buffer
    block.resize(std::min(waiting, kDrainBatch));
    const std::size_t n = consumer_.pop(block.data(), block.size());
    if (n == 0) return;
    block.resize(n);
    // Must come before the Chunk is dated: popped_ is then the end position of this block, and
    // `captured` is the instant of its last sample.
    popped_ += n;
    Chunk chunk{std::move(block), rate_, kSystemSource};
    chunk.stream = stream_;
    if (clock_ && rate_ > 0) chunk.captured = timeline_.at(popped_, latest);
    // A refused Chunk ends the drain; its samples have already left the ring and are not put back.
    if (!sender.send(std::move(chunk))) return;
  }
}

void Tap::drain_into(std::vector<float>& out) {
  for (;;) {
    const std::size_t waiting = consumer_.available();
    if (waiting == 0) return;
    const std::size_t at = out.size();
    // Grows `out` by what is waiting, lets pop write straight into the new tail, then cuts it to
    // what was really popped. Earlier contents stay in place.
    out.resize(at + waiting);
    const std::size_t n = consumer_.pop(out.data() + at, waiting);
    out.resize(at + n);
    popped_ += n;
    if (n == 0) return;
  }
}

std::optional<WatchEnd> Tap::check(bool check_output) {
  if (auto rate = platform_->nominal_rate()) rate_ = clamp_rate(*rate);
  if (check_output) {
    // Asked again only when the platform says the output may have changed (or cannot say).
    const auto changes = host_.output_changes();
    // If the count was 4 when last stored and is 5 now, the host is asked; on success 5 is stored,
    // even when OutputChanged is returned. The caller must act on that answer, as the next check
    // with count 5 does not ask again.
    if (!changes || changes != changes_) {
      auto uid = host_.default_output_uid();
      if (uid) changes_ = changes;  // a failed question is asked again at the next check
      if (uid && *uid != output_uid_) return WatchEnd::OutputChanged;
    }
  }
  if (platform_->failed()) return WatchEnd::Broken;
  return std::nullopt;
}

WatchEnd Tap::watch(const std::atomic<bool>& stop, ChunkSender& sender, Pacer& pacer) {
  if (stop.load(std::memory_order_acquire)) {
    drain(sender);
    return WatchEnd::Stopped;
  }
  int step = 0;
  while (!stop.load(std::memory_order_acquire)) {
    sleep_until_stop(pacer, stop, kDrainPeriod);
    drain(sender);
    // With kDeviceCheckEvery at 1 the remainder is 0 at each step, so every drain is followed by a
    // check; 5 would check about every 500 ms. A stop set during the sleep still passes through
    // here, so the result can be another end than Stopped.
    if (++step % kDeviceCheckEvery != 0) continue;
    if (auto end = check()) {
      drain(sender);
      return *end;
    }
  }
  drain(sender);
  return WatchEnd::Stopped;
}

// A single exchange, so that an overflow counted between a read and a separate reset is not lost.
std::uint64_t Tap::take_overflow() { return overflow_ ? overflow_->exchange(0, std::memory_order_acq_rel) : 0; }

}  // namespace quorella::audio
