// The capture-source contract (spawn_source, RecordingThread).
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/capture/source.hpp"
#include "audio/pipeline/channel.hpp"

namespace quorella::audio {
namespace {

using namespace std::chrono_literals;

// The thread name has 18 bytes, more than Linux keeps, which the first test relies on. The last
// text is the error for a thread that ends without a report.
const SourceTexts kTexts{"quorella-microfono", "No se pudo arrancar la captura del micrófono: ",
                         "La captura del micrófono no llegó a arrancar."};

TEST(CaptureSource, ReportsTheDeviceAndRunsOnItsNamedThreadUntilTheStopFlag) {
  auto stop = make_stop_flag();
  auto [sender, receiver] = make_chunk_channel();
  std::string thread_name;
  // The stop flag and a sender are copied into the closure, but thread_name is written through a
  // reference, so it is read only after the join.
  auto started = spawn_source(kTexts, [&, stop, s = sender](FirstReport& report) mutable {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    report.succeeded("USB Microphone");
    report.failed({ErrorCode::internal, "ignored: only the first report counts"});
    s.send(Chunk{{0.5f}, 44'100, kMicrophoneSource});
    while (!stop->load()) std::this_thread::sleep_for(1ms);
  });
  // Drops the test's own sender. Otherwise the channel would stay connected after the thread ends,
  // and the last receive would not give Disconnected.
  sender.release();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->device, "USB Microphone");

  Chunk chunk;
  // These tests run in real time; 5 s is the longest wait before the check fails, not an expected
  // delay.
  ASSERT_EQ(receiver.receive(chunk, 5s), Received::Item);
  EXPECT_EQ(chunk.rate, 44'100u);
  stop->store(true);
  EXPECT_TRUE(started->thread.join());
  EXPECT_EQ(thread_name, "quorella-microf") << "Linux keeps the first 15 bytes";
  EXPECT_EQ(receiver.receive(chunk, 5s), Received::Disconnected) << "the thread released its sending end";
}

TEST(CaptureSource, StartFailuresGiveTheSourceTexts) {
  struct Case {
    const char* what;
    std::function<void(FirstReport&)> body;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"reported error",
       [](FirstReport& r) { r.failed({ErrorCode::unavailable, "No encontramos ningún micrófono conectado."}); },
       {ErrorCode::unavailable, "No encontramos ningún micrófono conectado."}},
      {"ended without report", [](FirstReport&) {},
       {ErrorCode::internal, "La captura del micrófono no llegó a arrancar."}},
      {"crashed before report", [](FirstReport&) { throw std::runtime_error("boom"); },
       {ErrorCode::internal, "La captura del micrófono no llegó a arrancar."}},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = make_chunk_channel();
    // The closure owns a sender, so the Disconnected below shows that the closure itself was
    // destroyed after the failed start.
    auto started = spawn_source(kTexts, [body = c.body, s = sender](FirstReport& r) { body(r); });
    sender.release();
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error(), c.expected) << c.what;
    Chunk chunk;
    EXPECT_EQ(receiver.receive(chunk, 5s), Received::Disconnected) << c.what << ": nothing of the source remains";
  }
}

TEST(CaptureSource, ACrashAfterTheReportShowsAtJoin) {
  // The start has already succeeded when the exception is thrown, so its result stands. The
  // exception stays inside the thread, and join() reports it as false instead of the process
  // ending.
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
