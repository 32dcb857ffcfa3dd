// A recording that runs until the process is killed: the child of the crash trials
// (crash_test.cpp). Usage: quorella_crash_recorder <app data dir> <speed>
//
// The microphone (44.1 kHz tone) and the system audio (48 kHz tone) are scripted sources paced at
// `speed` times real time, and the engine's monotonic clock runs just as fast, so the recording
// behaves as a real one, only sooner. Prints the recording's identifier once it has started.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/session/recorder.hpp"
#include "support/engine_fakes.hpp"
#include "support/fake_clock.hpp"
#include "support/scripted_sources.hpp"

using namespace quorella;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <app data dir> <speed>\n", argv[0]);
    return 2;
  }
  const double speed = std::atof(argv[2]);
  auto sources = test::paced_tones(speed, 441, 0);

  class Quiet final : public EventSink {
    void emit(std::string_view, std::string) override {}
  };
  audio::AudioState state(argv[1], std::make_shared<Quiet>(), sources, std::make_shared<test::ScaledClock>(speed));
  audio::StartOptions options;
  options.includeSystemAudio = true;
  auto started = state.start(options);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", started->id.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
