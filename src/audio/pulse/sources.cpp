/*
 * Wires the host-based source factory and device lister to PulseAudio. They receive callables
 * instead of finished hosts: each invocation calls Connection::create again, so microphone and
 * system audio get separately named connections.
 */
#include "audio/pulse/pulse.hpp"
#include "audio/sources.hpp"

namespace quorella::audio::pulse {

std::shared_ptr<SourceFactory> make_source_factory() {
  return std::make_shared<HostSourceFactory>(
      [] { return std::shared_ptr<InputHost>(make_input_host(Connection::create("Quorella micrófono"))); },
      [] { return std::shared_ptr<OutputHost>(make_output_host(Connection::create("Quorella audio del sistema"))); });
}

std::shared_ptr<DeviceLister> make_device_lister() {
  return std::make_shared<HostDeviceLister>(
      [] { return std::shared_ptr<InputHost>(make_input_host(Connection::create("Quorella"))); });
}

}  // namespace quorella::audio::pulse
