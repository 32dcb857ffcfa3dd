// The audio-input layer on PulseAudio.
#include <pulse/pulseaudio.h>

#include <utility>

#include "platform/pulse/pulse.hpp"
#include "platform/pulse/record_stream.hpp"

namespace quorella::audio::pulse {

SampleFormat engine_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE: case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S16LE: case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE: case PA_SAMPLE_S32BE: return SampleFormat::I32;
    // Companded 8-bit data decodes exactly to 16 bits; the server does it for us.
    case PA_SAMPLE_ALAW: case PA_SAMPLE_ULAW: return SampleFormat::I16;
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S24LE: case PA_SAMPLE_S24BE: case PA_SAMPLE_S24_32LE: case PA_SAMPLE_S24_32BE:
      return SampleFormat::I24;
    default: return SampleFormat::I8;
  }
}

namespace {

// Native-endian PulseAudio format for a format the engine converts.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    default: return std::nullopt;
  }
}

HostDevice to_device(const SourceInfo& s) {
  HostDevice d;
  d.key = s.name;
  if (!s.name.empty()) d.uid = s.name;
  if (!s.description.empty()) d.name = s.description;
  d.input = !s.monitor;
  return d;
}

class PulseInputStream final : public InputStream {
 public:
  explicit PulseInputStream(std::unique_ptr<RecordStream> s) : stream_(std::move(s)) {}
  std::expected<void, std::string> start() override { return stream_->start(); }

 private:
  std::unique_ptr<RecordStream> stream_;
};

class PulseInputHost final : public InputHost {
 public:
  explicit PulseInputHost(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}

  std::string_view uid_scheme() const override { return "pulse"; }

  std::expected<std::vector<HostDevice>, std::string> devices() override {
    auto sources = connection_->sources();
    if (!sources) return std::unexpected(sources.error());
    std::vector<HostDevice> out;
    out.reserve(sources->size());
    for (const auto& s : *sources) out.push_back(to_device(s));
    return out;
  }

  std::optional<HostDevice> default_input() override {
    auto info = connection_->server_info();
    if (!info) return std::nullopt;
    if (!info->default_source.empty()) {
      auto s = connection_->source(info->default_source);
      if (s && !s->monitor) return to_device(*s);
    }
    // The server's default is a monitor (or gone): no monitor is ever a microphone, so the
    // first microphone in enumeration order stands in for it.
    auto all = connection_->sources();
    if (!all) return std::nullopt;
    for (const auto& s : *all) {
      if (!s.monitor) return to_device(s);
    }
    return std::nullopt;
  }

  std::expected<InputConfig, std::string> default_config(const HostDevice& device) override {
    auto s = connection_->source(device.key);
    if (!s) return std::unexpected(s.error());
    InputConfig c;
    c.channels = s->spec.channels;
    c.rate = s->spec.rate;
    c.format = engine_format(s->spec.format);
    return c;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_stream(
      const HostDevice& device, const InputConfig& config, InputDataCallback on_data,
      InputErrorCallback on_error) override {
    auto fmt = pulse_format(config.format);
    if (!fmt) {
      return std::unexpected("PulseAudio no entrega muestras en " + std::string(format_name(config.format)));
    }
    pa_sample_spec spec{};
    spec.format = *fmt;
    spec.rate = config.rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    auto rs = RecordStream::create(connection_, device.key, spec);
    if (!rs) return std::unexpected(rs.error());
    const std::size_t width = sample_bytes(config.format);
    auto deliver = [cb = std::move(on_data), width](const void* data, std::size_t bytes) {
      if (cb) cb(data, bytes / width);
    };
    auto connected = (*rs)->connect(std::move(deliver), std::move(on_error));
    if (!connected) return std::unexpected(connected.error());
    return std::make_unique<PulseInputStream>(std::move(*rs));
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<InputHost> make_input_host(std::shared_ptr<Connection> connection) {
  return std::make_unique<PulseInputHost>(std::move(connection));
}

}  // namespace quorella::audio::pulse
