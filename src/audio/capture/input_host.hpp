// The audio-input layer: the platform operations the microphone source relies on.
//
// A platform supplies one InputHost (PulseAudio: src/platform/pulse; tests: a scripted fake). The
// engine only enumerates devices, asks for the default input, reads a device's identity and
// name, and opens an input stream of float samples with a data callback and an error callback.
// Device identity and the policy around it live in devices.hpp, not here.
//
// Thread rules: an InputHost may be called from one thread at a time (the command thread for a
// listing, the microphone thread during a recording). Stream callbacks arrive on the platform's
// own real-time thread and must not block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorella::audio {

// One device as the layer enumerates it. `key` is the layer's own handle for it (opaque to the
// engine); `uid` is its stable platform identifier, when readable; `name` its display name.
struct HostDevice {
  std::string key;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  bool input = false;  // the device can capture (on PulseAudio: a source that is no monitor)
};

// What the engine asks an input stream to deliver: interleaved 32-bit float samples of this many
// channels at this rate. The platform (the sound server) converts from whatever the device
// itself delivers, so any device the platform can open can be recorded.
struct InputConfig {
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
};

// Interleaved float samples of the stream's configuration; `samples` counts values, not frames.
using InputDataCallback = std::function<void(const float* data, std::size_t samples)>;
// A stream error, with the platform's description of it.
using InputErrorCallback = std::function<void(const std::string& error)>;

// One built input stream. Releasing it (destroying it) stops it: once the destructor returns
// no callback of this stream runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering to the data callback. Error: the platform's description.
  virtual std::expected<void, std::string> start() = 0;
};

class InputHost {
 public:
  virtual ~InputHost() = default;
  // Prefix of identities made from this layer's UIDs ("pulse" gives "pulse:<uid>").
  virtual std::string_view uid_scheme() const = 0;
  // Every device, in the layer's enumeration order. Error: the platform's description.
  virtual std::expected<std::vector<HostDevice>, std::string> devices() = 0;
  // The system's default input device, if there is one that can capture.
  virtual std::optional<HostDevice> default_input() = 0;
  // Builds (does not start) an input stream delivering `config`, converted by the platform from
  // the device's own format, channels and rate. Error: the platform's description.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_stream(
      const HostDevice& device, const InputConfig& config, InputDataCallback on_data,
      InputErrorCallback on_error) = 0;
};

}  // namespace quorella::audio
