// A lock-free single-producer single-consumer ring of float samples, and the system-audio
// IO context that the platform's real-time callback writes through.
//
// make_ring(capacity) returns the two ends. The RingProducer belongs to exactly one thread at a
// time (the platform's audio callback); the RingConsumer to one other thread (the system-audio
// thread). Neither end takes a lock or allocates after creation, so the producer is safe on a
// real-time thread. Both ends share the storage; it lives until the last end is released.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "audio/pipeline/clock.hpp"

namespace quorella::audio {

namespace detail {

struct RingStorage {
  explicit RingStorage(std::size_t cap) : capacity(cap), data(new float[cap == 0 ? 1 : cap]) {}
  const std::size_t capacity;
  std::unique_ptr<float[]> data;
  // Monotonic counts of samples written and read; the difference is the fill level.
  alignas(64) std::atomic<std::uint64_t> written{0};
  alignas(64) std::atomic<std::uint64_t> read{0};
};

}  // namespace detail

class RingProducer {
 public:
  RingProducer() = default;

  // Copies as many of `samples` as fit (in at most two pieces around the wrap) and returns how
  // many were stored. Never blocks.
  std::size_t push(const float* samples, std::size_t n) {
    if (!ring_ || n == 0) return 0;
    auto& r = *ring_;
    const std::uint64_t w = r.written.load(std::memory_order_relaxed);
    const std::uint64_t rd = r.read.load(std::memory_order_acquire);
    const std::size_t free_space = r.capacity - static_cast<std::size_t>(w - rd);
    const std::size_t count = std::min(n, free_space);
    if (count == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(w % r.capacity);
    const std::size_t first = std::min(count, r.capacity - at);
    std::memcpy(r.data.get() + at, samples, first * sizeof(float));
    if (count > first) std::memcpy(r.data.get(), samples + first, (count - first) * sizeof(float));
    r.written.store(w + count, std::memory_order_release);
    return count;
  }

  std::size_t capacity() const { return ring_ ? ring_->capacity : 0; }

 private:
  friend std::pair<RingProducer, class RingConsumer> make_ring(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::RingStorage> r) : ring_(std::move(r)) {}
  std::shared_ptr<detail::RingStorage> ring_;
};

class RingConsumer {
 public:
  RingConsumer() = default;

  // Moves up to `max` samples into `out` and returns how many. Never blocks.
  std::size_t pop(float* out, std::size_t max) {
    if (!ring_ || max == 0) return 0;
    auto& r = *ring_;
    const std::uint64_t rd = r.read.load(std::memory_order_relaxed);
    const std::uint64_t w = r.written.load(std::memory_order_acquire);
    const std::size_t count = std::min(max, static_cast<std::size_t>(w - rd));
    if (count == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(rd % r.capacity);
    const std::size_t first = std::min(count, r.capacity - at);
    std::memcpy(out, r.data.get() + at, first * sizeof(float));
    if (count > first) std::memcpy(out + first, r.data.get(), (count - first) * sizeof(float));
    r.read.store(rd + count, std::memory_order_release);
    return count;
  }

  // Samples waiting (a snapshot; the producer may add more at any time).
  std::size_t available() const {
    if (!ring_) return 0;
    return static_cast<std::size_t>(ring_->written.load(std::memory_order_acquire) -
                                    ring_->read.load(std::memory_order_relaxed));
  }

  std::size_t capacity() const { return ring_ ? ring_->capacity : 0; }

 private:
  friend std::pair<RingProducer, RingConsumer> make_ring(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::RingStorage> r) : ring_(std::move(r)) {}
  std::shared_ptr<detail::RingStorage> ring_;
};

// A new ring holding up to `capacity` samples (at least 1).
inline std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
  auto storage = std::make_shared<detail::RingStorage>(capacity == 0 ? 1 : capacity);
  return {RingProducer(storage), RingConsumer(std::move(storage))};
}

// What the system-audio IO callback writes through: the producing end of the ring and the
// shared overflow counter (samples discarded because the ring was full). Owned by one mounted
// capture and released only after the platform guarantees no further callback.
struct IoContext {
  RingProducer producer;
  std::shared_ptr<std::atomic<std::uint64_t>> overflow;
  // When given: each delivery records the instant it arrived (clock's time since its epoch, in
  // nanoseconds) in `delivered`, after its samples are in the ring; 0 until the first one.
  std::shared_ptr<Clock> clock = nullptr;
  std::atomic<std::int64_t> delivered{0};
};

// The IO procedure's body, called by the platform on its real-time thread with one buffer of
// mono f32 samples given as raw bytes: copies what fits into the ring and counts the rest as
// overflow. Bounded work, no lock, no allocation, no logging. Buffers of fewer than 4 bytes,
// or a missing context or buffer, are ignored.
inline void io_deliver(IoContext* context, const void* data, std::size_t bytes) {
  if (context == nullptr || data == nullptr || bytes < sizeof(float)) return;
  const std::size_t n = bytes / sizeof(float);
  const std::size_t stored = context->producer.push(static_cast<const float*>(data), n);
  if (stored < n && context->overflow) {
    context->overflow->fetch_add(n - stored, std::memory_order_relaxed);
  }
  if (context->clock) {
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(context->clock->now().time_since_epoch());
    context->delivered.store(at.count(), std::memory_order_release);
  }
}

}  // namespace quorella::audio
