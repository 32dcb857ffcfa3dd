// The lock-free single-producer single-consumer ring and the system-audio IO procedure.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "audio/pipeline/ring.hpp"

namespace quorella::audio {
namespace {

std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Ring, WrapsAroundInTwoPiecesAndKeepsOrder) {
  auto [producer, consumer] = make_ring(10);
  std::vector<float> out(10);
  const auto first = ramp(7);
  EXPECT_EQ(producer.push(first.data(), 7), 7u);
  EXPECT_EQ(consumer.pop(out.data(), 5), 5u);  // reader at 5, writer at 7
  const auto second = ramp(8, 100.0f);
  EXPECT_EQ(producer.push(second.data(), 8), 8u);  // 3 at the end, 5 from the start
  EXPECT_EQ(consumer.available(), 10u);
  EXPECT_EQ(producer.push(second.data(), 1), 0u) << "full";
  EXPECT_EQ(consumer.pop(out.data(), 10), 10u);
  const std::vector<float> expected{5, 6, 100, 101, 102, 103, 104, 105, 106, 107};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(consumer.pop(out.data(), 10), 0u);
}

TEST(Ring, IoProcedureStoresWhatFitsAndCountsTheRest) {
  // A 10 ms buffer of 480 samples into a ring holding 47 800 of 48 000.
  auto [producer, consumer] = make_ring(48000);
  const auto fill = ramp(47800);
  ASSERT_EQ(producer.push(fill.data(), fill.size()), 47800u);
  auto overflow = std::make_shared<std::atomic<std::uint64_t>>(0);
  IoContext io{std::move(producer), overflow};
  const auto buffer = ramp(480, 1.0f);
  io_deliver(&io, buffer.data(), buffer.size() * sizeof(float));
  EXPECT_EQ(consumer.available(), 48000u);
  EXPECT_EQ(overflow->load(), 280u);

  // Nothing happens without a context, without data, or with less than one sample.
  io_deliver(nullptr, buffer.data(), 1920);
  io_deliver(&io, nullptr, 1920);
  io_deliver(&io, buffer.data(), 3);
  EXPECT_EQ(overflow->load(), 280u);
  // Only whole samples count: 9 bytes are 2 samples, both over.
  io_deliver(&io, buffer.data(), 9);
  EXPECT_EQ(overflow->load(), 282u);
}

TEST(Ring, ConcurrentProducerAndConsumerLoseAndReorderNothing) {
  auto [producer, consumer] = make_ring(1000);
  constexpr std::size_t kTotal = 2'000'000;
  std::thread writer([&p = producer] {
    std::vector<float> block(257);
    std::size_t next = 0;
    while (next < kTotal) {
      const std::size_t n = std::min(block.size(), kTotal - next);
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((next + i) % 65536);
      std::size_t done = 0;
      while (done < n) done += p.push(block.data() + done, n - done);
      next += n;
    }
  });
  std::vector<float> out(300);
  std::size_t seen = 0;
  bool in_order = true;
  while (seen < kTotal) {
    const std::size_t n = consumer.pop(out.data(), out.size());
    for (std::size_t i = 0; i < n; ++i) in_order &= out[i] == static_cast<float>((seen + i) % 65536);
    seen += n;
  }
  writer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(seen, kTotal);
}

}  // namespace
}  // namespace quorella::audio
