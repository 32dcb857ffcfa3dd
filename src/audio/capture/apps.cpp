/*
 * Turns a flat list of playback streams into applications to choose from, and a chosen id back
 * into its streams. Both directions filter with listable and compare application_id, so over the
 * same list an id selects exactly the streams grouped under it. No state is kept between calls.
 */
#include "audio/capture/apps.hpp"

#include <algorithm>

namespace quorella::audio {

std::string application_id(const PlaybackStream& s) {
  // Pid 0 counts as unknown, matching the 0 that group_applications stores for a missing pid.
  if (s.pid && *s.pid != 0) return "pid:" + std::to_string(*s.pid);
  const std::string title = application_title(s);
  if (title.empty()) return {};
  return "app:" + title;
}

std::string application_title(const PlaybackStream& s) {
  if (!s.application.empty()) return s.application;
  if (!s.media.empty()) return s.media;
  return s.binary;
}

namespace {

bool listable(const PlaybackStream& s) { return !s.own && !s.server; }

}  // namespace

std::vector<AudioWindow> group_applications(const std::vector<PlaybackStream>& streams) {
  std::vector<AudioWindow> out;
  for (const auto& s : streams) {
    if (!listable(s)) continue;
    std::string id = application_id(s);
    if (id.empty()) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const AudioWindow& w) { return w.id == id; });
    if (it == out.end()) {
      out.push_back(AudioWindow{std::move(id), s.pid.value_or(0), application_title(s)});
    } else if (it->title.empty() || (!s.application.empty() && it->title != s.application)) {
      // A later stream that names its application gives the title a first one lacked.
      const bool first_named = std::any_of(streams.begin(), streams.end(), [&](const PlaybackStream& o) {
        // Both references point into the same vector, so the lower address is the earlier stream:
        // the first stream to name its application settles the title, and later names don't
        // replace it.
        return &o < &s && listable(o) && application_id(o) == it->id && !o.application.empty();
      });
      if (!first_named && !application_title(s).empty()) it->title = application_title(s);
    }
  }
  return out;
}

std::vector<PlaybackStream> streams_of(const std::vector<PlaybackStream>& streams, std::string_view id) {
  std::vector<PlaybackStream> out;
  // Streams that can't be identified also yield an empty id, so without this check an empty
  // request would match them.
  if (id.empty()) return out;
  for (const auto& s : streams) {
    if (listable(s) && application_id(s) == id) out.push_back(s);
  }
  return out;
}

Result<std::vector<AudioWindow>> HostApplicationLister::audio_windows() {
  auto host = make_();
  // Having no host gives an empty list, not an error.
  if (!host) return std::vector<AudioWindow>{};
  auto streams = host->playback_streams();
  if (!streams) return failure(ErrorCode::unavailable, "No pudimos leer qué aplicaciones suenan: " + streams.error());
  return group_applications(*streams);
}

}  // namespace quorella::audio
