// The system-audio operations on PulseAudio: the default sink's monitor, as mono float32 at
// 48 kHz. The server mixes the sink's channels down and resamples for us.
#include <pulse/pulseaudio.h>

#include <utility>

#include "platform/pulse/pulse.hpp"
#include "platform/pulse/record_stream.hpp"

namespace quorella::audio::pulse {

namespace {

constexpr std::uint32_t kTapRate = 48000;

class PulseTap final : public PlatformTap {
 public:
  explicit PulseTap(std::unique_ptr<RecordStream> s) : stream_(std::move(s)) {}

  std::expected<TapFormat, TapError> format() override {
    const pa_sample_spec& s = stream_->spec();
    TapFormat f;
    f.float32 = s.format == PA_SAMPLE_FLOAT32NE;
    f.channels = s.channels;
    f.sample_rate = s.rate;
    return f;
  }

  std::expected<void, TapError> start(IoContext* context) override {
    auto deliver = [context](const void* data, std::size_t bytes) { io_deliver(context, data, bytes); };
    auto fail = [](const std::string&) {};  // the stream keeps its failed mark itself
    auto connected = stream_->connect(std::move(deliver), std::move(fail));
    if (!connected) return std::unexpected(TapError{TapStep::CreateDevice, connected.error()});
    auto started = stream_->start();
    if (!started) return std::unexpected(TapError{TapStep::Start, started.error()});
    return {};
  }

  std::optional<double> nominal_rate() override { return static_cast<double>(stream_->spec().rate); }

  bool failed() const override { return stream_->failed(); }

 private:
  std::unique_ptr<RecordStream> stream_;
};

class PulseOutputHost final : public OutputHost {
 public:
  explicit PulseOutputHost(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}

  std::string_view platform_name() const override { return "PulseAudio"; }

  std::expected<std::string, TapError> default_output_uid() override {
    auto info = connection_->server_info();
    if (!info) return std::unexpected(TapError{TapStep::DefaultOutput, info.error()});
    if (info->default_sink.empty()) {
      return std::unexpected(TapError{TapStep::DefaultOutput, "no hay salida predeterminada"});
    }
    // The sink's name is its identity; one question to the server per check (create_tap asks
    // about the sink itself and fails when it is gone).
    return info->default_sink;
  }

  std::expected<std::unique_ptr<PlatformTap>, TapError> create_tap(const std::string& output_uid) override {
    // The monitor of the sink: `@DEFAULT_MONITOR@` does not follow a change, so name it.
    auto sink = connection_->sink(output_uid);
    if (!sink) return std::unexpected(TapError{TapStep::TapUid, sink.error()});
    if (sink->monitor_source.empty()) {
      return std::unexpected(TapError{TapStep::TapUid, "la salida no tiene monitor"});
    }
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = kTapRate;
    spec.channels = 1;
    auto rs = RecordStream::create(connection_, sink->monitor_source, spec);
    if (!rs) return std::unexpected(TapError{TapStep::CreateTap, rs.error()});
    return std::make_unique<PulseTap>(std::move(*rs));
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<OutputHost> make_output_host(std::shared_ptr<Connection> connection) {
  return std::make_unique<PulseOutputHost>(std::move(connection));
}

}  // namespace quorella::audio::pulse
