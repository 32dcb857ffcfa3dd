// The PulseAudio source factory and device lister for programs that do not link libpulse: each
// opens the module quorella-pulse.so (module.hpp) at its first use, not before, and forwards to
// the module's own. The module is looked for beside the running program (build tree), then in
// ../lib/quorella from it (installed); never through the environment or the loader's search path.
//
// When the module cannot be opened (missing, unreadable, from another build), the recording's
// start fails with ErrorCode::unavailable and the text "No se pudo cargar el módulo de sonido
// (quorella-pulse.so): {reason}", the microphone listing with "No pudimos leer los micrófonos del
// equipo: no se pudo cargar el módulo de sonido (quorella-pulse.so): {reason}"; the other
// commands never notice.
#pragma once

#include <memory>

#include "audio/capture/apps.hpp"
#include "audio/capture/source.hpp"

namespace quorella::audio::pulse {

std::shared_ptr<SourceFactory> load_source_factory();
std::shared_ptr<DeviceLister> load_device_lister();
// audio_windows: a module that cannot be opened gives the same unavailable error as a recording's
// start (the command answers an empty list then).
std::shared_ptr<ApplicationLister> load_application_lister();

}  // namespace quorella::audio::pulse
