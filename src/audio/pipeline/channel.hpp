// The chunk channel: an unbounded multi-producer, single-consumer FIFO queue.
//
// Capture sources each hold a Sender (copies are independent sending ends); the mixing thread
// holds the one Receiver. `send` never blocks, so it is safe from real-time audio callbacks as
// far as one short mutex section and one allocation per block allow. Once every sending end has
// been released and the queue is empty, `receive` answers Disconnected: that is how the mixing
// thread learns that capture has ended.
//
// Thread rules: a Sender may be used from one thread at a time (copy it for another thread);
// the Receiver belongs to one thread. Senders and the Receiver may be destroyed in any order.
// The receiver may hand used items back (give_back) for a sender to refill (spare()): the
// capture sources reuse the sample buffers of the chunks already mixed instead of allocating.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorella::audio {

// Source bytes of a Chunk.
inline constexpr std::uint8_t kMicrophoneSource = 0;
inline constexpr std::uint8_t kSystemSource = 1;

// A block of mono 32-bit float samples (nominal range -1.0 to 1.0) at its source's own rate.
//
// `stream` and `captured` place the block on its source's time line: `stream` changes whenever
// the source opens its device again (so the samples before the block are missing from the time
// they stopped until the block's start), and `captured` is the monotonic instant of the block's
// last sample (when it was handed over). A block without `captured` (the default) is placed by
// count of samples only.
struct Chunk {
  std::vector<float> samples;
  std::uint32_t rate = 0;
  std::uint8_t source = kMicrophoneSource;
  std::uint32_t stream = 0;
  std::chrono::steady_clock::time_point captured{};
};

enum class Received { Item, Timeout, Disconnected };

// Used items kept for refilling (Receiver::give_back); more handed back are dropped.
inline constexpr std::size_t kChannelSpares = 4;

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::vector<T> spares;  // used items handed back by the receiver, for the senders to refill
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      acquire();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `item` and wakes the receiver. Returns false (dropping the item) when the receiver
  // is gone or this end was released.
  bool send(T item) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return true;
  }

  // An item the receiver handed back (give_back), to be refilled instead of a new one; none
  // when there is none.
  std::optional<T> spare() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->spares.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->spares.back()));
    state_->spares.pop_back();
    return item;
  }

  // Gives up this sending end early (the destructor does the same).
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  bool connected() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { acquire(); }
  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits up to `timeout` for the next item. Item: `out` holds it. Timeout: nothing arrived.
  // Disconnected: every sending end is gone and the queue is empty (also for an empty Receiver).
  Received receive(T& out, std::chrono::milliseconds timeout) {
    if (!state_) return Received::Disconnected;
    std::unique_lock lock(state_->mutex);
    const bool woke = state_->ready.wait_for(lock, timeout, [&] {
      return !state_->queue.empty() || state_->senders == 0;
    });
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return Received::Item;
    }
    return woke ? Received::Disconnected : Received::Timeout;
  }

  // Items waiting now.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Hands a used item back to the senders (spare()), so that its storage is used again; at
  // most kChannelSpares are kept.
  void give_back(T item) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->spares.size() < kChannelSpares) state_->spares.push_back(std::move(item));
  }

  // Takes the next item without waiting.
  Received try_receive(T& out) { return receive(out, std::chrono::milliseconds(0)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel with one sending end and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

using ChunkSender = Sender<Chunk>;
using ChunkReceiver = Receiver<Chunk>;

inline std::pair<ChunkSender, ChunkReceiver> make_chunk_channel() { return make_channel<Chunk>(); }

}  // namespace quorella::audio
