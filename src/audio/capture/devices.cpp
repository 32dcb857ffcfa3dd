/*
 * Gives microphones an identity and a display name, lists them, finds a stored choice again and
 * mixes interleaved samples to mono. The listing and find both rely on identity, so an id handed
 * out by one is recognised by the other. The mix-down is independent of the devices and works only
 * on the caller's buffers.
 */
#include "audio/capture/devices.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quorella::audio {

std::optional<std::string> name_of(const HostDevice& device) {
  if (device.name && !device.name->empty()) return device.name;
  return std::nullopt;
}

std::optional<std::string> identity(const InputHost& host, const HostDevice& device) {
  // An empty UID counts as unreadable and falls back to the name.
  if (device.uid && !device.uid->empty()) return std::string(host.uid_scheme()) + ":" + *device.uid;
  return name_of(device);
}

Result<std::vector<InputDevice>> input_devices(InputHost& host) {
  std::optional<std::string> default_id;
  if (auto def = host.default_input()) default_id = identity(host, *def);
  auto devices = host.devices();
  if (!devices) return failure(ErrorCode::unavailable, "No pudimos leer los micrófonos del equipo: " + devices.error());
  std::vector<InputDevice> out;
  std::unordered_map<std::string, int> seen;  // devices listed so far under each name
  std::unordered_set<std::string> shown;      // names as listed, numbers included
  for (const auto& d : *devices) {
    if (!d.input) continue;
    auto name = name_of(d);
    if (!name) continue;
    auto id = identity(host, d);
    if (!id) continue;
    int& count = seen[*name];
    // The count is a reference into the map, so skipped numbers stay used. With "Mic", "Mic (2)",
    // "Mic", the third would become "Mic (2)", finds it taken and ends as "Mic (3)".
    std::string shown_name = ++count == 1 ? *name : *name + " (" + std::to_string(count) + ")";
    while (shown.contains(shown_name)) shown_name = *name + " (" + std::to_string(++count) + ")";
    shown.insert(shown_name);
    out.push_back(InputDevice{*id, std::move(shown_name), default_id.has_value() && *id == *default_id});
  }
  // Runs after numbering, so a default called "Mic (2)" keeps that number at the top; the others
  // keep their order.
  std::stable_partition(out.begin(), out.end(), [](const InputDevice& d) { return d.isDefault; });
  return out;
}

std::optional<HostDevice> find(InputHost& host, const std::string& chosen) {
  auto devices = host.devices();
  if (!devices) return std::nullopt;
  for (const auto& d : *devices) {
    if (d.input && identity(host, d) == chosen) return d;
  }
  // A separate pass, so an identity match late in the list beats an earlier device that merely
  // shares the name.
  for (const auto& d : *devices) {
    if (d.input && name_of(d) == chosen) return d;
  }
  return std::nullopt;
}

void append_mono(const float* data, std::size_t samples, std::uint16_t channels, std::vector<float>& out) {
  // Leaves the output untouched and keeps zero channels away from the division below.
  if (data == nullptr || channels == 0) return;
  // Integer division drops the incomplete frame: 7 values in 2 channels give 3 frames.
  const std::size_t frames = samples / channels;
  if (channels == 1) {
    out.insert(out.end(), data, data + frames);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += data[i * channels + c];
    out[at + i] = sum / static_cast<float>(channels);
  }
}

std::vector<float> to_mono(const float* data, std::size_t samples, std::uint16_t channels) {
  std::vector<float> out;
  append_mono(data, samples, channels, out);
  return out;
}

Result<std::vector<InputDevice>> HostDeviceLister::input_devices() {
  auto host = make_();
  if (!host) return failure(ErrorCode::unavailable, "No pudimos leer los micrófonos del equipo: sin acceso al audio");
  // Qualified because the member of the same name hides the free function.
  return audio::input_devices(*host);
}

}  // namespace quorella::audio
