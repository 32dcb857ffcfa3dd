// The system-audio operations on PulseAudio: the default sink's monitor, as mono float32 at
// 48 kHz. The server mixes the sink's channels down and resamples for us.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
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

// The parent of process `pid`, from /proc (0 when unknown). The command name in the stat line
// may hold spaces and parentheses: the fields start after its last ')'.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return 0;
  // ") S PPID ...": the state, then the parent.
  char* end = nullptr;
  const long ppid = std::strtol(line.c_str() + close + 4, &end, 10);
  return ppid > 0 ? static_cast<pid_t>(ppid) : 0;
}

// This process, or one it started (a window's web process plays as its own child).
bool is_own_process(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    if (pid == self) return true;
    pid = parent_of(pid);
  }
  return false;
}

std::optional<std::uint32_t> parse_pid(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v == 0 || v > 0x7fffffffUL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

PlaybackStream to_playback(const SinkInputInfo& i) {
  PlaybackStream s;
  s.index = i.index;
  s.output = std::to_string(i.sink);
  s.pid = parse_pid(i.pid);
  s.application = i.application;
  s.media = i.media;
  s.binary = i.binary;
  s.server = i.client == PA_INVALID_INDEX;
  s.own = s.pid && is_own_process(static_cast<pid_t>(*s.pid));
  return s;
}

class PulseOutputHost final : public AppHost {
 public:
  explicit PulseOutputHost(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}

  std::expected<std::vector<PlaybackStream>, std::string> playback_streams() override {
    if (!watching_) {
      connection_->watch_sink_inputs();
      watching_ = true;
    }
    auto inputs = connection_->sink_inputs();
    if (!inputs) return std::unexpected(inputs.error());
    std::vector<PlaybackStream> out;
    out.reserve(inputs->size());
    for (const auto& i : *inputs) out.push_back(to_playback(i));
    return out;
  }

  std::uint64_t changes() override { return connection_->sink_input_changes(); }

  std::expected<std::unique_ptr<PlatformTap>, TapError> create_stream_tap(const PlaybackStream& stream) override {
    // Where the stream plays now (it may have moved since it was listed), and that sink's monitor.
    auto input = connection_->sink_input(stream.index);
    if (!input) return std::unexpected(TapError{TapStep::TapUid, input.error()});
    auto sink = connection_->sink(input->sink);
    if (!sink) return std::unexpected(TapError{TapStep::TapUid, sink.error()});
    if (sink->monitor_source.empty()) return std::unexpected(TapError{TapStep::TapUid, "la salida no tiene monitor"});
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = kTapRate;
    spec.channels = 1;
    RecordOptions options;
    options.monitor_stream = stream.index;
    options.watchdog = false;
    auto rs = RecordStream::create(connection_, sink->monitor_source, spec, options);
    if (!rs) return std::unexpected(TapError{TapStep::CreateTap, rs.error()});
    return std::make_unique<PulseTap>(std::move(*rs));
  }

  std::chrono::milliseconds absence_limit() const override { return connection_->watchdog(); }

  std::string_view platform_name() const override { return "PulseAudio"; }

  // Server events say when the default output may have changed: no question to the server at
  // every drain.
  std::optional<std::uint64_t> output_changes() override {
    if (!watching_server_) {
      connection_->watch_server();
      watching_server_ = true;
    }
    return connection_->server_changes();
  }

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
  bool watching_ = false;
  bool watching_server_ = false;
};

}  // namespace

std::unique_ptr<OutputHost> make_output_host(std::shared_ptr<Connection> connection) {
  return std::make_unique<PulseOutputHost>(std::move(connection));
}

std::unique_ptr<AppHost> make_app_host(std::shared_ptr<Connection> connection) {
  return std::make_unique<PulseOutputHost>(std::move(connection));
}

}  // namespace quorella::audio::pulse
