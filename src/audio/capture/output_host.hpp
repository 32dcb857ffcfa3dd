// The system-audio platform operations: what the system-audio capture relies on.
//
// A platform supplies one OutputHost (PulseAudio: src/platform/pulse; tests: a scripted fake). It
// finds the default output device and its identity, creates a mono capture of what that device
// plays ("tap"), reports the tap's format and rate, and starts delivery into an IoContext. The
// ring, draining, format check, watching, retrying and every text live in tap.hpp and
// system.hpp, so a failure is reported here as the step that failed plus the platform's own
// rendering of its status.
//
// Thread rules: an OutputHost and its taps are used from one thread at a time (the command
// thread at the first mount, then the system-audio thread). The IoContext is written from the
// platform's real-time thread only between a successful start() and the tap's destruction.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/pipeline/ring.hpp"

namespace quorella::audio {

// The mount step a platform failure belongs to.
enum class TapStep {
  DefaultOutput,  // finding the default output device
  OutputUid,      // reading its identity
  CreateTap,      // creating the capture of what it plays
  TapFormat,      // reading the capture's format
  TapUid,         // identifying the capture
  CreateDevice,   // preparing the capture device
  RegisterIo,     // hooking the IO callback
  Start,          // starting delivery
};

struct TapError {
  TapStep step;
  std::string status;  // the platform's rendering of its status, shown in parentheses
};

// The delivered stream format.
struct TapFormat {
  bool float32 = true;  // 32-bit float samples in the machine's byte order
  std::uint32_t channels = 1;
  double sample_rate = 48000.0;
};

// One created capture of the output. Destroying it tears it down in the platform's order (stop,
// destroy the device); once the destructor returns no IO callback runs any more, so the
// IoContext given to start() may be released after it.
class PlatformTap {
 public:
  virtual ~PlatformTap() = default;
  virtual std::expected<TapFormat, TapError> format() = 0;
  // Prepares the capture device, hooks the IO callback to `context` and starts delivery.
  virtual std::expected<void, TapError> start(IoContext* context) = 0;
  // The capture device's current nominal rate, when readable.
  virtual std::optional<double> nominal_rate() = 0;
  // True once the platform reported that this capture broke (device gone, server lost, or no
  // data for longer than the data watchdog allows). Read from the system-audio thread.
  virtual bool failed() const = 0;
};

class OutputHost {
 public:
  virtual ~OutputHost() = default;
  // The name that texts give the platform ("PulseAudio no nos dejó escuchar el audio del sistema").
  virtual std::string_view platform_name() const = 0;
  // The identity of the device currently playing to the user (steps DefaultOutput, OutputUid).
  virtual std::expected<std::string, TapError> default_output_uid() = 0;
  // A capture of what the output `output_uid` plays, mixed to mono (steps CreateTap, TapUid).
  virtual std::expected<std::unique_ptr<PlatformTap>, TapError> create_tap(const std::string& output_uid) = 0;
  // A number that moves whenever the default output may have changed, for a platform that tells
  // (then default_output_uid() is asked again only when it moved); none: ask at every check.
  virtual std::optional<std::uint64_t> output_changes() { return std::nullopt; }
};

}  // namespace quorella::audio
