// quorella-pulse.so: hands out the PulseAudio source factory and the device and application
// listers (module.hpp).
// Everything else in the module is hidden (-fvisibility=hidden, --exclude-libs).
#include "platform/pulse/module.hpp"

#include "platform/pulse/pulse.hpp"

namespace {

const quorella::audio::pulse::ModuleEntry kEntry{
    quorella::audio::pulse::kModuleInterface,
    &quorella::audio::pulse::make_source_factory,
    &quorella::audio::pulse::make_device_lister,
    &quorella::audio::pulse::make_application_lister,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const quorella::audio::pulse::ModuleEntry* quorella_pulse_module() {
  return &kEntry;
}
