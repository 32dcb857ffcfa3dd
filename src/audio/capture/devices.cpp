#include "audio/capture/devices.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace quorella::audio {

std::optional<std::string> name_of(const HostDevice& device) {
  if (device.name && !device.name->empty()) return device.name;
  return std::nullopt;
}

std::optional<std::string> identity(const InputHost& host, const HostDevice& device) {
  if (device.uid && !device.uid->empty()) return std::string(host.uid_scheme()) + ":" + *device.uid;
  return name_of(device);
}

Result<std::vector<InputDevice>> input_devices(InputHost& host) {
  std::optional<std::string> default_id;
  if (auto def = host.default_input()) default_id = identity(host, *def);
  auto devices = host.devices();
  if (!devices) return failure(ErrorCode::unavailable, "No pudimos leer los micrófonos del equipo: " + devices.error());
  std::vector<InputDevice> out;
  std::unordered_set<std::string> names;
  for (const auto& d : *devices) {
    if (!d.input) continue;
    auto name = name_of(d);
    if (!name || names.contains(*name)) continue;
    auto id = identity(host, d);
    if (!id) continue;
    names.insert(*name);
    out.push_back(InputDevice{*id, *name, default_id.has_value() && *id == *default_id});
  }
  std::stable_partition(out.begin(), out.end(), [](const InputDevice& d) { return d.isDefault; });
  return out;
}

std::optional<HostDevice> find(InputHost& host, const std::string& chosen) {
  auto devices = host.devices();
  if (!devices) return std::nullopt;
  for (const auto& d : *devices) {
    if (d.input && identity(host, d) == chosen) return d;
  }
  for (const auto& d : *devices) {
    if (d.input && name_of(d) == chosen) return d;
  }
  return std::nullopt;
}

bool convertible(SampleFormat format) { return sample_bytes(format) != 0; }

namespace {

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float convert_one(SampleFormat format, const unsigned char* p) {
  switch (format) {
    case SampleFormat::F32: return load<float>(p);
    case SampleFormat::I16: return static_cast<float>(load<std::int16_t>(p)) * (1.0f / 32768.0f);
    case SampleFormat::I32: return static_cast<float>(static_cast<double>(load<std::int32_t>(p)) * (1.0 / 2147483648.0));
    case SampleFormat::U16: return static_cast<float>(static_cast<int>(load<std::uint16_t>(p)) - 32768) * (1.0f / 32768.0f);
    default: return 0.0f;
  }
}

}  // namespace

std::vector<float> to_mono(SampleFormat format, const void* data, std::size_t samples, std::uint16_t channels) {
  const std::size_t width = sample_bytes(format);
  if (data == nullptr || width == 0 || channels == 0) return {};
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t frames = samples / channels;
  std::vector<float> out(frames);
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = convert_one(format, bytes + i * width);
    return out;
  }
  const std::size_t stride = width * channels;
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += convert_one(format, bytes + i * stride + c * width);
    out[i] = sum / static_cast<float>(channels);
  }
  return out;
}

Result<std::vector<InputDevice>> HostDeviceLister::input_devices() {
  auto host = make_();
  if (!host) return failure(ErrorCode::unavailable, "No pudimos leer los micrófonos del equipo: sin acceso al audio");
  return audio::input_devices(*host);
}

}  // namespace quorella::audio
