// The applications playing audio now, and the platform operations that capture one of them.
//
// A platform lists its playback streams (PlaybackStream); the engine groups them into
// applications: by process id, else by application name. An application's identity is made of
// that key ("pid:4242", "app:Firefox"), so it stays the same for as long as the application
// runs, whichever of its streams come and go. The title is the application's name, else the
// stream's media name, else the program's file name. Streams of this program (or of a process
// it started) and the sound server's own streams are never listed.
//
// An AppHost is an OutputHost (the fallback: the whole output) that can also list the playback
// streams and capture what one of them plays (a monitor of that stream alone). Thread rules as
// for OutputHost: one thread at a time; `changes()` may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/output_host.hpp"
#include "audio/model/error.hpp"
#include "audio/model/records.hpp"

namespace quorella::audio {

// One stream playing to an output device.
struct PlaybackStream {
  std::uint32_t index = 0;           // the platform's identity of the stream (unique while it lives)
  std::string output;                // the output device it plays to (moves change it)
  std::optional<std::uint32_t> pid;  // the process that plays it, when known
  std::string application;           // the application's name, may be empty
  std::string media;                 // the stream's media name, may be empty
  std::string binary;                // the program's file name, may be empty
  bool own = false;                  // played by this program or a process it started
  bool server = false;               // the sound server's own stream (no client behind it)
};

// The application a stream belongs to ("pid:N" or "app:NAME"); empty when the stream has
// nothing to tell its application by.
std::string application_id(const PlaybackStream& stream);

// The title of a stream's application: application name, else media name, else binary.
std::string application_title(const PlaybackStream& stream);

// The applications of `streams`, one entry each in the order of their first stream; own and
// server streams left out. `pid` is 0 when the application's process is unknown.
std::vector<AudioWindow> group_applications(const std::vector<PlaybackStream>& streams);

// The streams of application `id` (own and server streams never match).
std::vector<PlaybackStream> streams_of(const std::vector<PlaybackStream>& streams, std::string_view id);

class AppHost : public OutputHost {
 public:
  // Every playback stream now. Error: the platform's description.
  virtual std::expected<std::vector<PlaybackStream>, std::string> playback_streams() = 0;
  // A number that moves whenever the playback streams may have changed (added, removed, moved).
  virtual std::uint64_t changes() = 0;
  // A mono capture of what `stream` alone plays (step CreateTap or TapUid on failure). Its
  // `failed()` turns true when the stream is gone or the capture broke.
  virtual std::expected<std::unique_ptr<PlatformTap>, TapError> create_stream_tap(const PlaybackStream& stream) = 0;
  // How long the chosen application may have no stream at all before the whole output is
  // recorded in its place.
  virtual std::chrono::milliseconds absence_limit() const = 0;
};

using AppHostMaker = std::function<std::shared_ptr<AppHost>()>;

// audio_windows: the applications playing audio now. Error (unavailable): the platform's
// description; the command answers an empty list then.
class ApplicationLister {
 public:
  virtual ~ApplicationLister() = default;
  virtual Result<std::vector<AudioWindow>> audio_windows() = 0;
};

class HostApplicationLister final : public ApplicationLister {
 public:
  explicit HostApplicationLister(AppHostMaker make) : make_(std::move(make)) {}
  Result<std::vector<AudioWindow>> audio_windows() override;

 private:
  AppHostMaker make_;
};

}  // namespace quorella::audio
