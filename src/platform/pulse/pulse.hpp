// The PulseAudio platform layers: microphones (sources that are no monitors, recorded as float32
// in whatever channels and rate the engine asks for; the server converts from the source's own
// format) and the system audio (the monitor of the default sink, mono float32 at 48 kHz).
//
// Device identity: the source's name (the engine prefixes it with "pulse:"); display name: the
// source's description. An output change is a new default sink. Every stream is opened with
// PA_STREAM_DONT_MOVE and reopened by the engine itself.
//
// Both hosts may share one Connection (its queries serialise on the main loop's lock); each host
// is used from one engine thread at a time.
#pragma once

#include <memory>

#include "audio/capture/apps.hpp"
#include "audio/capture/input_host.hpp"
#include "audio/capture/output_host.hpp"
#include "audio/capture/source.hpp"
#include "platform/pulse/connection.hpp"

namespace quorella::audio::pulse {

std::unique_ptr<InputHost> make_input_host(std::shared_ptr<Connection> connection);
std::unique_ptr<OutputHost> make_output_host(std::shared_ptr<Connection> connection);
// The system audio with per-application capture: the sink inputs (playback streams) grouped by
// their application's process id or name; one stream is recorded through a record stream on its
// sink's monitor restricted to it (pa_stream_set_monitor_stream). Such a capture does not follow
// its stream to another sink (the server ends it): the engine captures it again there.
std::unique_ptr<AppHost> make_app_host(std::shared_ptr<Connection> connection);

// The recording's capture sources on PulseAudio: the two source threads of a recording share
// one connection (and so one main loop thread).
std::shared_ptr<SourceFactory> make_source_factory();
// input_devices on PulseAudio (a short-lived connection per listing).
std::shared_ptr<DeviceLister> make_device_lister();
// audio_windows on PulseAudio (a short-lived connection per listing).
std::shared_ptr<ApplicationLister> make_application_lister();

}  // namespace quorella::audio::pulse
