// Bringing the two capture sources to one rate and one timeline: LinearResampler converts one
// source's blocks to 48 kHz, WindowMixer queues both sources and cuts aligned 200 ms windows.
//
// Both are plain single-threaded objects owned by the mixing thread; nothing here locks.
// Times are monotonic instants passed in by the caller, so tests drive them with a fake clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorella::audio {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

inline constexpr std::uint32_t TARGET_RATE = 48'000;       // rate of every queue and window
inline constexpr std::size_t WINDOW_SAMPLES = 9'600;        // 200 ms at 48 kHz
inline constexpr std::size_t QUEUE_LIMIT = 96'000;          // 2 s per source
inline constexpr std::chrono::milliseconds STALE_GAP{1'500}; // a source this quiet counts as absent
inline constexpr std::size_t SOURCES = 2;
inline constexpr std::uint8_t SOURCE_MICROPHONE = 0;       // the `source` byte of a Chunk
inline constexpr std::uint8_t SOURCE_SYSTEM = 1;

// Linear-interpolation resampler from one source rate to 48 kHz, keeping its read position
// across blocks, so block boundaries cause no jump or gap. Output lags input by one input
// sample; the first output sample of a new resampler is 0.0. A 48 kHz source passes through
// bit for bit. No filtering. A rate of 0 (never sent by a real source) yields no output.
class LinearResampler {
 public:
  explicit LinearResampler(std::uint32_t source_rate);

  // Clears `output` and fills it with `input` converted to 48 kHz. `output` is meant to be
  // reused by the caller across calls (its capacity is kept).
  void process(std::span<const float> input, std::vector<float>& output);

  std::uint32_t rate() const { return rate_; }
  // True for a 48 kHz source: its blocks can go to the mixer as they are, without process().
  bool passthrough() const { return passthrough_; }

 private:
  std::uint32_t rate_;
  double step_;          // input samples advanced per output sample
  double position_ = 0.0;  // read position of the next output sample, relative to the next block
  float last_ = 0.0f;    // last input sample of the previous block
  bool passthrough_;
};

// 200 ms of mixed mono audio at 48 kHz.
struct MixedWindow {
  std::vector<float> samples;     // normally 9600; fewer only when the queues run dry at the end
  float microphone_level = 0.0f;  // RMS of the microphone part (zero padding included)
  float system_level = 0.0f;      // RMS of the system part
  bool has_system = false;        // the system queue held samples when the window was cut
};

// Where a pushed block sits in time: the source's stream it came from (a new value each time the
// source reopens its device) and the instant its last sample was captured. Unknown (the default
// instant): the block is placed by count of samples only.
struct BlockTiming {
  std::uint32_t stream = 0;
  Instant captured{};
};

// Queues both sources' 48 kHz samples and cuts windows of 9600 samples: while both deliver,
// only when both hold a whole window; a source that has not pushed for 1.5 s stops holding the
// other back (its old samples are discarded); a queue over 96 000 samples keeps the newest
// 96 000 and counts the rest in `dropped`. The mix is the plain sum, divided by its peak when
// the peak exceeds 1.0 (decided per window).
//
// One time line: both queues start at the same position (the samples cut so far). Within one
// stream a source is placed by count of samples. When a source starts, or resumes on a new
// stream after a gap, its first block is placed where the clock says it belongs: the gap
// since its previous stream's last sample (or, for its first stream, the distance from the
// other source's latest sample) becomes silence, so a stall of either source never shifts one
// side against the other by more than the timing's own error.
class WindowMixer {
 public:
  WindowMixer();

  // Appends one source's resampled samples (source 0 microphone, 1 system audio; any other
  // value is ignored). A source silent for 1.5 s or more starts a fresh queue. With a known
  // `timing`, a block that starts a stream is first padded with silence up to its place.
  void push(std::uint8_t source, std::span<const float> samples, Instant now, BlockTiming timing = {});

  // The next window if the readiness rules allow one now; used while recording.
  std::optional<MixedWindow> next_window(Instant now);

  // Cuts a window without the readiness rules (both queues empty: one zero sample). Used only
  // to empty the queues when the recording ends.
  MixedWindow take_window();

  // Hands back the buffer of a window that was written: the next window is cut into it instead
  // of a new allocation (one buffer is kept, the largest; its contents do not matter).
  void recycle(std::vector<float>&& block);

  // Samples held for `source` (0 or 1); 0 for any other value.
  std::size_t queued(std::uint8_t source) const;
  // True while either queue holds samples.
  bool has_samples() const { return queued(SOURCE_MICROPHONE) > 0 || queued(SOURCE_SYSTEM) > 0; }

  // Samples discarded because a queue went over its limit.
  std::uint64_t dropped() const { return dropped_; }

 private:
  // Fixed-capacity FIFO of samples, kept at the front of one buffer allocated once (capacity
  // QUEUE_LIMIT): what is left after a window is cut moves to the front (normally less than a
  // window), so the queue touches only the first few windows' worth of memory and stays in cache.
  class Queue {
   public:
    Queue();
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Appends, discarding the oldest samples beyond the capacity; returns how many were discarded.
    std::size_t append(std::span<const float> samples);
    // Moves the first min(n, size) samples to `out` (which must hold n) and returns how many.
    std::size_t take(std::size_t n, float* out);
    // The oldest sample (size() of them follow), valid until the queue changes.
    const float* front() const { return buffer_.data(); }
    // Discards the first min(n, size) samples.
    void drop(std::size_t n);

   private:
    std::vector<float> buffer_;
    std::size_t size_ = 0;
  };

  struct Slot {
    Queue queue;
    std::optional<Instant> last_push;
    // The latest timed block: its stream, the instant of its last sample and the time line
    // position just after it.
    bool timed = false;
    std::uint32_t stream = 0;
    Instant last_end{};
    std::int64_t last_position = 0;
  };

  bool active(const Slot& slot, Instant now) const;
  void forget_stale(Slot& slot, Instant now);

  Slot slots_[SOURCES];
  std::size_t window_ = WINDOW_SAMPLES;
  std::size_t limit_ = QUEUE_LIMIT;
  std::uint64_t dropped_ = 0;
  std::int64_t cut_ = 0;        // time line position of both queues' first sample
  std::vector<float> scratch_;  // system part of the window being cut, when shorter than the window
  std::vector<float> spare_;    // a written window's buffer, reused by the next cut
  std::vector<float> silence_;  // zeros appended in front of a block that resumes after a gap
};

}  // namespace quorella::audio
