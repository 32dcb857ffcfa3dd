// One mounted capture of the system audio (a Tap): the platform's capture of the default output,
// the ring its real-time callback fills, and the draining of that ring into Chunks (source 1).
//
// A Tap belongs to the system-audio thread: mount, drain, watch and release all happen there.
// The platform's IO callback writes into the Tap's IoContext from its own real-time thread
// (copy and count, nothing else). Release order: the platform capture (stopped and destroyed,
// so no callback can run), then the IoContext, then the ring's consumer and the counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/output_host.hpp"
#include "audio/capture/timeline.hpp"
#include "audio/pipeline/channel.hpp"
#include "audio/pipeline/clock.hpp"
#include "audio/pipeline/pacer.hpp"
#include "audio/pipeline/ring.hpp"

namespace quorella::audio {

inline constexpr std::size_t kSystemRingCapacity = 48000;
// The thread sleeps most of the time: it drains the ring every 100 ms (the platform hands over
// blocks of about that size too), in Chunks of up to one mixer window, and checks the output
// device at every drain (one question to the platform, and none when the platform says the
// output did not change), so an output switch is followed within about 100 ms of its news.
inline constexpr std::size_t kDrainBatch = 9600;
inline constexpr std::chrono::milliseconds kDrainPeriod{100};
inline constexpr int kDeviceCheckEvery = 1;

// Whether the platform delivers what the ring expects: mono 32-bit native float.
bool accepts(const TapFormat& format);

// The Spanish text of a platform failure at a mount step.
std::string mount_error_text(const TapError& error, std::string_view platform);

// A rate as a Chunk carries it: clamped to 0 … 4 294 967 295 and truncated.
std::uint32_t clamp_rate(double rate);

enum class WatchEnd {
  Stopped,        // the stop flag was set
  OutputChanged,  // the system's output device is another one now
  Broken,         // the platform reported that this capture broke: mount again
};

class Tap {
 public:
  // Mounts a capture of the current default output. Its Chunks carry stream number `stream` and
  // the capture instant of their last sample, read from `clock` (when given). Error: the step's
  // Spanish text.
  static std::expected<std::unique_ptr<Tap>, std::string> mount(OutputHost& host, std::shared_ptr<Clock> clock = nullptr,
                                                                std::uint32_t stream = 0);
  // The same for a capture the platform already created (`created`, e.g. of one playback
  // stream); `output_uid` is what the tap records, `changes` the host's output_changes() read
  // before `output_uid` was.
  static std::expected<std::unique_ptr<Tap>, std::string> adopt(
      OutputHost& host, std::string output_uid, std::expected<std::unique_ptr<PlatformTap>, TapError> created,
      std::shared_ptr<Clock> clock = nullptr, std::uint32_t stream = 0, std::optional<std::uint64_t> changes = std::nullopt);
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Empties the ring into Chunks of at most kDrainBatch samples; stops early when the channel is
  // gone.
  void drain(ChunkSender& sender);
  // Drains every kDrainPeriod and checks the device every kDeviceCheckEvery-th step, until the
  // stop flag is set, the output changes or the capture breaks. Drains once more before returning.
  WatchEnd watch(const std::atomic<bool>& stop, ChunkSender& sender, Pacer& pacer);
  // Appends every sample waiting in the ring to `out`.
  void drain_into(std::vector<float>& out);
  // One look at the platform without waiting (what watch() does at each step): the output
  // changed, the capture broke, or neither (nullopt). Asks the host for its output only when
  // `check_output`, and then only when its output_changes() moved (or it cannot tell).
  std::optional<WatchEnd> check(bool check_output = true);
  // Reads the overflow counter and resets it to 0.
  std::uint64_t take_overflow();

  std::uint32_t rate() const { return rate_; }
  const std::string& output_uid() const { return output_uid_; }

 private:
  Tap(OutputHost& host, std::string output_uid) : host_(host), output_uid_(std::move(output_uid)) {}

  OutputHost& host_;
  std::unique_ptr<PlatformTap> platform_;
  std::unique_ptr<IoContext> io_;
  RingConsumer consumer_;
  std::shared_ptr<std::atomic<std::uint64_t>> overflow_;
  std::string output_uid_;
  std::uint32_t rate_ = 0;
  std::shared_ptr<Clock> clock_;
  std::uint32_t stream_ = 0;
  std::optional<std::uint64_t> changes_;  // the host's output_changes() when the output was last asked
  std::uint64_t popped_ = 0;               // samples taken from the ring so far
  DeliveryTimeline timeline_{0};
};

}  // namespace quorella::audio
