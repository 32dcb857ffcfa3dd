// The microphone source: opens the chosen microphone (or the system's default input), sends
// its samples as mono Chunks (source 0) and keeps a working input alive for the whole
// recording on the thread "quorella-microfono".
//
// The thread owns its InputHost and its MicCapture. The stream's data callback (platform
// real-time thread) only converts and sends; its error callback only logs one line and sets the
// capture's failed flag. Every device decision and every Notice happens on the thread, which
// checks the stop flag every 100 ms and releases its capture and sending end when it is set.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/input_host.hpp"
#include "audio/capture/source.hpp"
#include "audio/pipeline/channel.hpp"
#include "audio/pipeline/pacer.hpp"

namespace quorella::audio {

// One open microphone stream. Releasing it stops the stream and, with it, the stream's own
// sending end of the chunk channel.
struct MicCapture {
  std::string name;      // the device's name; "el dispositivo" when it has none
  std::string identity;  // the device's identity; its name when it has none
  std::shared_ptr<std::atomic<bool>> failed;  // set by the stream's error callback
  std::unique_ptr<InputStream> stream;
};

// What a microphone stream delivers to the engine: mono float at the mixer's rate; the platform
// converts from the device's own format, channels and rate.
inline constexpr InputConfig kMicrophoneFormat{1, 48000};
// A microphone stream hands its samples over in Chunks of at least this many (100 ms at 48 kHz;
// the rest when the stream is released), so the mixing thread wakes ten times a second, not at
// every block the platform delivers. A complete batch goes out with the first delivery after
// it that is not part of the same burst of deliveries, so it ends where a burst ends.
inline constexpr std::size_t kMicrophoneBatch = 4800;
// Failed opens in a row of a chosen microphone that is present before the default input stands in.
inline constexpr int kChosenRetries = 3;
// Sent once per streak when neither the chosen microphone nor one to stand in for it opens;
// the thread keeps trying once a second.
inline constexpr const char* TEXT_NO_MICROPHONE_WORKS =
    "Ningún micrófono responde. La grabación sigue sin micrófono y lo seguimos intentando cada segundo.";

// Opens `chosen` when given and found, else the default input, and starts it sending into a
// copy of `sender`: Chunks of stream number `stream`, stamped by `clock` (when given). Errors
// (unavailable): the texts of the microphone's start.
Result<MicCapture> open_microphone(InputHost& host, const std::optional<std::string>& chosen, const ChunkSender& sender,
                                   std::shared_ptr<Clock> clock = nullptr, std::uint32_t stream = 0);

// The body of "quorella-microfono" (exposed for tests): open, report, then keep capturing until
// the stop flag is set.
void run_microphone(InputHost& host, SourceContext& context, const std::optional<std::string>& chosen,
                    FirstReport& report, Pacer& pacer);

// Starts the thread and waits for its first report: the name of the device opened, or the
// error text of the start.
Result<StartedSource> spawn_microphone(std::shared_ptr<InputHost> host, SourceContext context,
                                       std::optional<std::string> chosen,
                                       std::shared_ptr<Pacer> pacer = sleeping_pacer());

}  // namespace quorella::audio
