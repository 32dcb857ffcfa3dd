// Where the engine's events go: "recording-tick", "recording-notice" and "recording-failed"
// with their compact JSON payloads (records.hpp). The window shell forwards them to the page;
// the command line prints them.
#pragma once

#include <string>
#include <string_view>

namespace quorella {

// Thread-safe: called from engine threads; must not block for long.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace quorella
