// The audio-input layer: the platform operations the microphone source relies on.
//
// A platform supplies one InputHost (PulseAudio: src/platform/pulse; tests: a scripted fake). The
// engine only enumerates devices, asks for the default input, reads a device's identity, name
// and default input configuration, and opens an input stream with a data callback and an error
// callback. Device identity and the policy around it live in devices.hpp, not here.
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

// Sample formats an input device may deliver. Only F32, I16, I32 and U16 are converted; the
// rest are refused by name.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// The format's name as the engine's texts show it ("f32", "i16", "dsdu8", ...).
constexpr std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::DsdU8: return "dsdu8";
    case SampleFormat::DsdU16: return "dsdu16";
    case SampleFormat::DsdU32: return "dsdu32";
  }
  return "?";
}

// Bytes of one sample of a format the engine converts (0 for the others).
constexpr std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: case SampleFormat::I32: return 4;
    case SampleFormat::I16: case SampleFormat::U16: return 2;
    default: return 0;
  }
}

// One device as the layer enumerates it. `key` is the layer's own handle for it (opaque to the
// engine); `uid` is its stable platform identifier, when readable; `name` its display name.
struct HostDevice {
  std::string key;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  bool input = false;  // the device can capture (on PulseAudio: a source that is no monitor)
};

// A device's default input configuration.
struct InputConfig {
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

// Interleaved samples of the stream's configuration; `samples` counts values, not frames.
using InputDataCallback = std::function<void(const void* data, std::size_t samples)>;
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
  // The device's default input configuration. Error: the platform's description.
  virtual std::expected<InputConfig, std::string> default_config(const HostDevice& device) = 0;
  // Builds (does not start) an input stream with the given configuration. Error: the
  // platform's description.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_stream(
      const HostDevice& device, const InputConfig& config, InputDataCallback on_data,
      InputErrorCallback on_error) = 0;
};

}  // namespace quorella::audio
