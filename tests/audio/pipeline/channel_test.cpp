// The chunk channel: unbounded, many senders and one receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio/pipeline/channel.hpp"

namespace quorella::audio {
namespace {

using namespace std::chrono_literals;

// Runs the chunk channel from both ends, with real threads and short waits. Sample values and
// source numbers act as markers, so a received chunk shows who sent it and its place in that
// sender's sequence. Copies of a sender share one channel: the receiver gets Disconnected once no
// sender holds it and the queue is drained, and Timeout while one still does and nothing arrives.
// Buffers travel the other way through give_back and spare, so that senders can refill storage the
// receiver has finished with.
Chunk chunk_of(std::uint8_t source, float value) { return Chunk{{value}, 48'000, source}; }

TEST(ChunkChannel, DeliversEveryChunkOfTwoProducersInTheirOrderThenDisconnects) {
  auto [sender, receiver] = make_chunk_channel();
  constexpr int per_producer = 5'000;
  std::thread microphone([s = sender]() mutable {
    for (int i = 0; i < per_producer; ++i) s.send(chunk_of(0, static_cast<float>(i)));
  });
  std::thread system([s = sender]() mutable {
    for (int i = 0; i < per_producer; ++i) s.send(chunk_of(1, static_cast<float>(i)));
  });
  // Without this release the original sender would keep the channel open, and the loop would end
  // in Timeout after 5 s instead of Disconnected.
  sender.release();

  float next[2] = {0.0f, 0.0f};
  int received = 0;
  Chunk chunk;
  Received status;
  while ((status = receiver.receive(chunk, 5s)) == Received::Item) {
    ASSERT_LT(chunk.source, 2);
    // Exact comparison works because whole numbers up to 4999 fit a float. Order is checked per
    // source, as the two streams may interleave in any way.
    EXPECT_EQ(chunk.samples.at(0), next[chunk.source]) << "order of source " << int(chunk.source);
    next[chunk.source] += 1.0f;
    ++received;
  }
  EXPECT_EQ(status, Received::Disconnected);
  EXPECT_EQ(received, 2 * per_producer);
  microphone.join();
  system.join();
}

TEST(ChunkChannel, TimesOutWhileASenderLivesAndDisconnectsOnlyWhenTheQueueIsEmpty) {
  auto [sender, receiver] = make_chunk_channel();
  Chunk chunk;
  EXPECT_EQ(receiver.receive(chunk, 20ms), Received::Timeout);

  ChunkSender copy = sender;
  sender.release();
  EXPECT_EQ(receiver.receive(chunk, 20ms), Received::Timeout) << "a copy still holds the channel";

  copy.send(chunk_of(0, 1.0f));
  copy.send(chunk_of(0, 2.0f));
  copy.release();
  EXPECT_EQ(receiver.receive(chunk, 20ms), Received::Item);
  EXPECT_EQ(chunk.samples[0], 1.0f);
  EXPECT_EQ(receiver.receive(chunk, 20ms), Received::Item);
  EXPECT_EQ(chunk.samples[0], 2.0f);
  EXPECT_EQ(receiver.receive(chunk, 20ms), Received::Disconnected);
  EXPECT_EQ(receiver.receive(chunk, 20ms), Received::Disconnected);
}

TEST(ChunkChannel, SendingAfterTheReceiverIsGoneDropsTheChunk) {
  auto [sender, receiver] = make_chunk_channel();
  EXPECT_TRUE(sender.send(chunk_of(0, 1.0f)));
  { ChunkReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(chunk_of(0, 2.0f)));
  ChunkSender released;
  EXPECT_FALSE(released.send(chunk_of(0, 3.0f)));
}

TEST(ChunkChannel, AReleaseWakesAWaitingReceiverAtOnce) {
  auto [sender, receiver] = make_chunk_channel();
  // The only sender moves into the thread, so its release leaves none; the sleep gives the
  // receiver time to start waiting.
  std::thread releaser([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    s.release();
  });
  Chunk chunk;
  // A wait far longer than any run of this test: the release must end it.
  EXPECT_EQ(receiver.receive(chunk, std::chrono::milliseconds(60'000)), Received::Disconnected);
  releaser.join();
}

TEST(ChunkChannel, BuffersHandedBackAreRefilledBySendersUpToALimit) {
  auto [sender, receiver] = make_chunk_channel();
  ChunkSender other = sender;
  EXPECT_FALSE(sender.spare()) << "nothing handed back yet";
  std::vector<const float*> storage;
  for (int i = 0; i < 6; ++i) {
    Chunk c{std::vector<float>(4800, 0.5f), 48'000, 0};
    // Noted before the move: moving a vector hands over its storage at the same address.
    storage.push_back(c.samples.data());
    receiver.give_back(std::move(c));
  }
  // Any sender takes them, the storage itself comes back (no copy); the ones past the limit are gone.
  std::vector<const float*> refilled;
  // Two senders take turns, so the spares must belong to the channel and not to one sender.
  for (ChunkSender* s : {&sender, &other, &sender, &other, &sender}) {
    if (auto used = s->spare()) refilled.push_back(used->samples.data());
  }
  ASSERT_EQ(refilled.size(), kChannelSpares);
  for (const float* p : refilled) EXPECT_NE(std::find(storage.begin(), storage.end(), p), storage.end());
  sender.release();
  EXPECT_FALSE(sender.spare()) << "a released end takes nothing";
}

}  // namespace
}  // namespace quorella::audio
