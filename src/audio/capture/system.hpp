// The system-audio source: what the computer plays, captured on the thread
// "quorella-audio-sistema" and sent as Chunks (source 1).
//
// The thread owns its OutputHost and its Tap. It mounts a capture of the default output, drains
// it every 20 ms, remounts at once when the output changes (or the capture breaks), and after a
// failed mount retries every second, announcing each failure streak once and the recovery once.
// The first mount decides whether the recording has system audio at all.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "audio/capture/output_host.hpp"
#include "audio/capture/source.hpp"
#include "audio/pipeline/pacer.hpp"

namespace quorella::audio {

// The body of "quorella-audio-sistema" (exposed for tests).
void run_system(OutputHost& host, SourceContext& context, FirstReport& report, Pacer& pacer);

// Starts the thread and waits for its first report. Errors: "No se pudo arrancar la captura del
// sistema: {error}", "La captura del audio del sistema no llegó a arrancar." (internal), or the
// text of the first mount (unavailable).
Result<StartedSource> spawn_system(std::shared_ptr<OutputHost> host, SourceContext context,
                                   std::shared_ptr<Pacer> pacer = sleeping_pacer());

}  // namespace quorella::audio
