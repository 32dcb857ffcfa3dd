// The audio-input layer on PulseAudio.
#include <pulse/pulseaudio.h>

#include <utility>

#include "platform/pulse/pulse.hpp"
#include "platform/pulse/record_stream.hpp"

namespace quorella::audio::pulse {

namespace {

// The key is the source's name, which build_stream later hands to RecordStream::create to pick the
// source. An empty name or description leaves uid or name at its default. A monitor is marked as
// no input here, not dropped.
HostDevice to_device(const SourceInfo& s) {
  HostDevice d;
  d.key = s.name;
  if (!s.name.empty()) d.uid = s.name;
  if (!s.description.empty()) d.name = s.description;
  d.input = !s.monitor;
  return d;
}

// Holds a stream that build_stream has already connected with its callbacks, so start() has only
// the start itself left to do.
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

  // Monitors are listed too, with input false; a failed query returns the connection's error, not
  // an empty list.
  std::expected<std::vector<HostDevice>, std::string> devices() override {
    auto sources = connection_->sources();
    if (!sources) return std::unexpected(sources.error());
    std::vector<HostDevice> out;
    out.reserve(sources->size());
    for (const auto& s : *sources) out.push_back(to_device(s));
    return out;
  }

  // Empty means either that a query failed or that the server has no microphone; the caller can't
  // tell which.
  std::optional<HostDevice> default_input() override {
    auto info = connection_->server_info();
    if (!info) return std::nullopt;
    if (!info->default_source.empty()) {
      auto s = connection_->source(info->default_source);
      // A failed lookup of the named source is no error here: it falls through to the enumeration,
      // as a monitor does.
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

  // The callbacks are attached by connect() before the caller gets the stream, so they are in
  // place when start() is called. If connect() fails, rs is destroyed on return.
  std::expected<std::unique_ptr<InputStream>, std::string> build_stream(
      const HostDevice& device, const InputConfig& config, InputDataCallback on_data,
      InputErrorCallback on_error) override {
    // Float32 in the engine's channels and rate, whatever the source delivers (s16, s24, s32,
    // u8, other rates): the server converts.
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = config.rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    auto rs = RecordStream::create(connection_, device.key, spec);
    if (!rs) return std::unexpected(rs.error());
    auto deliver = [cb = std::move(on_data)](const void* data, std::size_t bytes) {
      // The count is in samples over all channels, not frames: 480 stereo frames are 3840 bytes
      // and arrive as 960.
      if (cb) cb(static_cast<const float*>(data), bytes / sizeof(float));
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
