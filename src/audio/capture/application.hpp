// The system-audio source restricted to one application: what the application's playback
// streams play, captured on the thread "quorella-audio-sistema" and sent as Chunks (source 1),
// in place of the whole output.
//
// The thread owns its AppHost. Every 100 ms it drains a capture of each of the application's
// streams into one StreamBus and sends what is ready; when the host says the streams changed
// (and once a second anyway) it lists them again: a new stream is captured from the next step
// (well within 300 ms), a closed one is dropped after its last samples, a moved one is captured
// again on its new output. When the application has had no stream captured for the host's
// absence limit (or none at the start), the thread records the whole output instead, as the
// system source does (following output changes and retrying a failed mount every second), and
// says so; when the application plays again it goes back to its streams, and says so too.
#pragma once

#include <memory>
#include <string>

#include "audio/capture/apps.hpp"
#include "audio/capture/source.hpp"
#include "audio/pipeline/pacer.hpp"

namespace quorella::audio {

// Notices of the application source (source "system"). Stable texts: the page and the tests
// tell them apart by these.
inline constexpr const char* TEXT_APP_GONE =
    "La aplicación elegida ya no reproduce audio. Grabamos todo el audio del equipo para no perder nada de la "
    "reunión.";
inline constexpr const char* TEXT_APP_BACK = "La aplicación elegida volvió a sonar. Grabamos otra vez solo su audio.";
inline constexpr const char* TEXT_APPS_UNREADABLE = "No pudimos leer qué aplicaciones suenan: ";

// The body of the thread (exposed for tests). `application`: an AudioWindow id.
void run_application(AppHost& host, SourceContext& context, FirstReport& report, Pacer& pacer,
                     const std::string& application);

// Starts the thread and waits for its first report. Errors: those of spawn_system, or
// "No pudimos leer qué aplicaciones suenan: {error}" (unavailable).
Result<StartedSource> spawn_application(std::shared_ptr<AppHost> host, SourceContext context, std::string application,
                                        std::shared_ptr<Pacer> pacer = sleeping_pacer());

}  // namespace quorella::audio
