// The PulseAudio layer as a module loaded at run time (quorella-pulse.so): the programs link no
// libpulse, so the commands that never touch a sound server (`quorella recordings`, `export`,
// `discard`, ...) start without it and its dozens of libraries; the module is opened the first
// time a recording starts or the microphones are listed (loader.hpp).
//
// The module and the programs are built together from the same sources and installed side by
// side; kModuleInterface changes whenever ModuleEntry or the interfaces it hands out change, so a
// module left over from another build is refused instead of called.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/capture/apps.hpp"
#include "audio/capture/source.hpp"

namespace quorella::audio::pulse {

inline constexpr std::uint32_t kModuleInterface = 2;
inline constexpr const char* kModuleFile = "quorella-pulse.so";
inline constexpr const char* kModuleEntry = "quorella_pulse_module";

struct ModuleEntry {
  std::uint32_t interface;
  std::shared_ptr<SourceFactory> (*make_source_factory)();
  std::shared_ptr<DeviceLister> (*make_device_lister)();
  std::shared_ptr<ApplicationLister> (*make_application_lister)();
};

// The module's one exported symbol (kModuleEntry).
using ModuleEntryFunction = const ModuleEntry* (*)();

}  // namespace quorella::audio::pulse
