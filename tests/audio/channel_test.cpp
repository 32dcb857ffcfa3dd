// The chunk channel and the capture-source contract (spawn_source, RecordingThread).
#include <gtest/gtest.h>
#include <pthread.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "audio/pipeline/channel.hpp"
#include "audio/source.hpp"

namespace quorella::audio {
namespace {

using namespace std::chrono_literals;

// Builds a one-sample chunk at 48,000 whose value acts as its label, so a test can tell which
// chunk it received from samples[0] alone.
Chunk chunk_of(std::uint8_t source, float value) { return Chunk{{value}, 48'000, source}; }

// Each producer numbers its chunks 0 to 4,999, and the receiver keeps one expected number per
// source. The two streams may interleave freely, but a lost, repeated or reordered chunk breaks
// the count or the comparison. Floats hold these whole numbers exactly, so testing them for
// equality is sound.
TEST(ChunkChannel, DeliversEveryChunkOfTwoProducersInTheirOrderThenDisconnects) {
  auto [sender, receiver] = make_chunk_channel();
  constexpr int per_producer = 5'000;
  std::thread microphone([s = sender]() mutable {
    for (int i = 0; i < per_producer; ++i) s.send(chunk_of(0, static_cast<float>(i)));
  });
  std::thread system([s = sender]() mutable {
    for (int i = 0; i < per_producer; ++i) s.send(chunk_of(1, static_cast<float>(i)));
  });
  // The two threads hold copies, so this original end must go as well; otherwise the loop below
  // would end in Timeout after 5 s instead of Disconnected.
  sender.release();

  float next[2] = {0.0f, 0.0f};
  int received = 0;
  Chunk chunk;
  Received status;
  while ((status = receiver.receive(chunk, 5s)) == Received::Item) {
    // Guards the index into next, which has room for sources 0 and 1 only.
    ASSERT_LT(chunk.source, 2);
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

  // Copying a sender adds another holder of the same channel, so releasing the first one is not
  // enough to disconnect the receiver.
  ChunkSender copy = sender;
  sender.release();
  EXPECT_EQ(receiver.receive(chunk, 20ms), Received::Timeout) << "a copy still holds the channel";

  copy.send(chunk_of(0, 1.0f));
  copy.send(chunk_of(0, 2.0f));
  copy.release();
  // No sender is left at this point, yet the two queued chunks still come out in order before the
  // first Disconnected. That status then repeats on later calls.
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
  // The receiver was moved into a block that has ended, so the channel has no reading end. The
  // false result is how a producer learns that its chunk went nowhere.
  EXPECT_FALSE(sender.send(chunk_of(0, 2.0f)));
  // A default-constructed sender belongs to no channel, and its send also answers false.
  ChunkSender released;
  EXPECT_FALSE(released.send(chunk_of(0, 3.0f)));
}

TEST(ChunkChannel, AReleaseWakesAWaitingReceiverAtOnce) {
  auto [sender, receiver] = make_chunk_channel();
  // The sender is moved, not copied, so the thread holds the only sending end and its release is
  // the last one.
  std::thread releaser([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    s.release();
  });
  Chunk chunk;
  // A wait far longer than any run of this test: the release must end it.
  EXPECT_EQ(receiver.receive(chunk, std::chrono::milliseconds(60'000)), Received::Disconnected);
  releaser.join();
}

// The first text names the thread. The last is the error when the body ends or throws before it
// reports.
const SourceTexts kTexts{"quorella-microfono", "No se pudo arrancar la captura del micrófono: ",
                         "La captura del micrófono no llegó a arrancar."};

TEST(CaptureSource, ReportsTheDeviceAndRunsOnItsNamedThreadUntilTheStopFlag) {
  auto stop = make_stop_flag();
  auto [sender, receiver] = make_chunk_channel();
  std::string thread_name;
  // The body writes thread_name on the source thread and the test reads it only after join, which
  // orders the two accesses. The flag and the sender are captured by value, so the thread owns its
  // own handles.
  auto started = spawn_source(kTexts, [&, stop, s = sender](FirstReport& report) mutable {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    report.succeeded("USB Microphone");
    report.failed("ignored: only the first report counts");
    s.send(Chunk{{0.5f}, 44'100, kMicrophoneSource});
    while (!stop->load()) std::this_thread::sleep_for(1ms);
  });
  // With this end released, the final Disconnected depends only on the copy inside the source.
  sender.release();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->device, "USB Microphone");

  Chunk chunk;
  ASSERT_EQ(receiver.receive(chunk, 5s), Received::Item);
  EXPECT_EQ(chunk.rate, 44'100u);
  // The body loops until it sees this flag, so it must be set before join or join would wait
  // forever.
  stop->store(true);
  EXPECT_TRUE(started->thread.join());
  EXPECT_EQ(thread_name, "quorella-microf") << "Linux keeps the first 15 bytes";
  EXPECT_EQ(receiver.receive(chunk, 5s), Received::Disconnected) << "the thread released its sending end";
}

TEST(CaptureSource, StartFailuresGiveTheSourceTexts) {
  struct Case {
    const char* what;
    std::function<void(FirstReport&)> body;
    std::string expected;
  };
  // A reported error reaches the caller word for word, without the prefix from kTexts. Ending
  // silently and throwing both give the third of those texts.
  const std::vector<Case> cases = {
      {"reported error", [](FirstReport& r) { r.failed("No encontramos ningún micrófono conectado."); },
       "No encontramos ningún micrófono conectado."},
      {"ended without report", [](FirstReport&) {}, "La captura del micrófono no llegó a arrancar."},
      {"crashed before report", [](FirstReport&) { throw std::runtime_error("boom"); },
       "La captura del micrófono no llegó a arrancar."},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = make_chunk_channel();
    // The body never uses s. It is captured so that Disconnected below can show that the closure,
    // and all it held, was destroyed after the failed start.
    auto started = spawn_source(kTexts, [body = c.body, s = sender](FirstReport& r) { body(r); });
    sender.release();
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error(), c.expected) << c.what;
    Chunk chunk;
    EXPECT_EQ(receiver.receive(chunk, 5s), Received::Disconnected) << c.what << ": nothing of the source remains";
  }
}

// Once success is reported, spawn_source has already returned a value, so a later exception can
// only show in the result of join. It must not escape the thread function, since that would end
// the process.
TEST(CaptureSource, ACrashAfterTheReportShowsAtJoin) {
  auto started = spawn_source(kTexts, [](FirstReport& r) {
    r.succeeded("Mic");
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->thread.join());
  EXPECT_FALSE(started->thread.joinable());
}

}  // namespace
}  // namespace quorella::audio
