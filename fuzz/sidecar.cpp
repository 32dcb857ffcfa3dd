// The sidecar reader on any text: it answers a record or an error and never fails otherwise; a
// record it accepts is written back and read again unchanged (what the store lists it saves).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/store/store.hpp"

using namespace quorella::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = store::parse_meta(text);
  if (!meta) return 0;
  const auto again = store::parse_meta(store::meta_text(*meta));
  if (!again) std::abort();
  const bool same_seconds = again->seconds == meta->seconds || (std::isnan(again->seconds) && std::isnan(meta->seconds));
  if (again->id != meta->id || again->startedAtMs != meta->startedAtMs || !same_seconds ||
      again->finished != meta->finished || again->systemAudio != meta->systemAudio) {
    std::abort();
  }
  return 0;
}
