// The computer's microphones as the engine sees them: identity, name, the `input_devices`
// listing, finding the user's choice, and the mix-down of a stream's float frames to mono.
//
// Identity: "<scheme>:<uid>" (on PulseAudio "pulse:<source name>"), or the device's name when
// its UID cannot be read. The identity is what the page stores as the chosen microphone; a name
// is accepted as a choice too. Everything here runs on the caller's thread; `to_mono` is also
// called from the platform's real-time callback (it allocates the returned block only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/input_host.hpp"
#include "audio/capture/source.hpp"
#include "audio/model/records.hpp"

namespace quorella::audio {

std::optional<std::string> name_of(const HostDevice& device);
std::optional<std::string> identity(const InputHost& host, const HostDevice& device);

// The devices that can capture, default first, every one listed (its identity is unique);
// equal names are told apart by a number in enumeration order: "Cámara web HD",
// "Cámara web HD (2)". Error: "No pudimos leer los micrófonos del equipo: {error}".
Result<std::vector<InputDevice>> input_devices(InputHost& host);

// The first input-capable device whose identity equals `chosen`, or else the first whose name
// equals it, in the layer's enumeration order.
std::optional<HostDevice> find(InputHost& host, const std::string& chosen);

// Mixes `samples` interleaved values of `channels` channels down to mono: each complete frame
// becomes the mean of its samples; a trailing incomplete frame is dropped.
std::vector<float> to_mono(const float* data, std::size_t samples, std::uint16_t channels);
// The same, appended to `out` (no allocation while `out` has the room).
void append_mono(const float* data, std::size_t samples, std::uint16_t channels, std::vector<float>& out);

// Makes a fresh platform layer for each use (a listing, a recording's microphone thread).
using InputHostMaker = std::function<std::shared_ptr<InputHost>()>;

// input_devices over a platform layer, for the command surface.
class HostDeviceLister final : public DeviceLister {
 public:
  explicit HostDeviceLister(InputHostMaker make) : make_(std::move(make)) {}
  Result<std::vector<InputDevice>> input_devices() override;

 private:
  InputHostMaker make_;
};

}  // namespace quorella::audio
