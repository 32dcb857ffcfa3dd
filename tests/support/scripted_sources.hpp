// Scripted capture sources for tests, following the capture-source contract of
// audio/capture/source.hpp: they start a thread, report once, send their chunks and end when the stop
// flag is set. A SourceScript says how: succeed or fail at the start, end without a report,
// crash; how many blocks of what size, rate and content; sent at once or paced in (scaled) real
// time; notices to send.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/source.hpp"
#include "audio/model/records.hpp"

namespace quorella::test {

enum class StartBehaviour {
  Succeed,            // report the device name, then run the script
  Fail,               // report `error` and end
  EndWithoutReport,   // end without a report
  CrashBeforeReport,  // throw before reporting
};

// A 440 Hz tone at amplitude 0.3 for the given rate.
inline std::function<float(std::uint64_t)> tone(std::uint32_t rate, float amplitude = 0.3f, double hz = 440.0) {
  return [=](std::uint64_t i) {
    return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  };
}
inline float zero(std::uint64_t) { return 0.0f; }

struct SourceScript {
  StartBehaviour start = StartBehaviour::Succeed;
  std::string device = "Micrófono de prueba";
  std::string error = "No pudimos abrir el micrófono: prueba";
  std::uint32_t rate = 48'000;
  std::size_t block = 480;     // samples per chunk
  std::size_t blocks = 0;      // chunks to send, then stall until the stop flag (0: stall at once);
                               // sent at once, they are all sent even when the stop comes first
  bool endless = false;        // send until the stop flag (use with `pace`)
  double pace = 0.0;           // 0: send at once; else real time × pace (4.0: four times faster)
  bool crash_after = false;    // throw once the blocks are sent
  std::function<float(std::uint64_t)> sample = tone(48'000);
  std::vector<audio::Notice> notices;  // sent right after a successful report
};

// Runs one script on the calling thread (the body of a source thread).
inline void run_script(const SourceScript& script, std::uint8_t source, audio::SourceContext& context,
                       audio::FirstReport& report) {
  switch (script.start) {
    case StartBehaviour::Fail:
      report.failed({audio::ErrorCode::unavailable, script.error});
      return;
    case StartBehaviour::EndWithoutReport:
      return;
    case StartBehaviour::CrashBeforeReport:
      throw std::runtime_error("fallo simulado al arrancar");
    case StartBehaviour::Succeed:
      break;
  }
  report.succeeded(script.device);
  for (const auto& notice : script.notices) context.notify(notice);

  const auto began = std::chrono::steady_clock::now();
  std::uint64_t index = 0;
  for (std::size_t n = 0; script.endless || n < script.blocks; ++n) {
    if ((script.pace > 0.0 || script.endless) && context.stop->load()) break;
    if (script.pace > 0.0) {
      const double due_s = static_cast<double>(index + script.block) / script.rate / script.pace;
      std::this_thread::sleep_until(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(due_s)));
    }
    audio::Chunk chunk;
    chunk.samples.resize(script.block);
    for (auto& s : chunk.samples) s = script.sample(index++);
    chunk.rate = script.rate;
    chunk.source = source;
    context.sender.send(std::move(chunk));
  }
  if (script.crash_after) throw std::runtime_error("fallo simulado en plena captura");
  while (!context.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A SourceFactory playing one script for the microphone and, when given, one for the system
// audio (without one, the system audio fails to start with `system_error`).
class ScriptedSources final : public audio::SourceFactory {
 public:
  SourceScript microphone;
  std::optional<SourceScript> system;
  std::string system_error = "No pudimos escuchar el audio del sistema: prueba";

  audio::Result<audio::StartedSource> start_microphone(audio::SourceContext context,
                                                     std::optional<std::string> choice) override {
    {
      std::lock_guard lock(mutex_);
      choices_.push_back(choice);
    }
    SourceScript script = microphone;
    return audio::spawn_source(
        {"quorella-microfono", "No se pudo arrancar la captura del micrófono: ", "La captura del micrófono no llegó a arrancar."},
        [script, context = std::move(context)](audio::FirstReport& report) mutable {
          run_script(script, audio::kMicrophoneSource, context, report);
        });
  }

  audio::Result<audio::StartedSource> start_system(audio::SourceContext context) override {
    if (!system) return audio::failure(audio::ErrorCode::unavailable, system_error);
    SourceScript script = *system;
    return audio::spawn_source(
        {"quorella-audio-sistema", "No se pudo arrancar la captura del sistema: ",
         "La captura del audio del sistema no llegó a arrancar."},
        [script, context = std::move(context)](audio::FirstReport& report) mutable {
          run_script(script, audio::kSystemSource, context, report);
        });
  }

  std::vector<std::optional<std::string>> choices() const {
    std::lock_guard lock(mutex_);
    return choices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> choices_;
};

// A meeting in real time × `pace`: a 440 Hz microphone at 44.1 kHz in chunks of `microphone_block`
// and a quieter 1 kHz system source at 48 kHz in 20 ms chunks. `blocks` chunks each, or endless
// (until the stop flag) when `blocks` is 0.
inline std::shared_ptr<ScriptedSources> paced_tones(double pace, std::size_t microphone_block, std::size_t blocks) {
  auto sources = std::make_shared<ScriptedSources>();
  auto paced = [&](std::uint32_t rate, std::size_t block, float amplitude, double hz) {
    SourceScript script;
    script.rate = rate;
    script.block = block;
    script.blocks = blocks;
    script.endless = blocks == 0;
    script.pace = pace;
    script.sample = tone(rate, amplitude, hz);
    return script;
  };
  sources->microphone = paced(44'100, microphone_block, 0.3f, 440.0);
  sources->system = paced(48'000, 960, 0.1f, 1000.0);
  return sources;
}

}  // namespace quorella::test
