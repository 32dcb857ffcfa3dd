// quorella-local's request bodies on any bytes: the JSON reader answers a value or nothing, the
// member checks answer a text or a Spanish refusal, and the text helpers keep their promises
// (trimmed text is a part of the input, lengths count code points, percent-decoding never grows).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "api/validate.hpp"

using namespace quorella_local;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    Fields fields(json);
    const auto title = fields.text("title", true, 200);
    const auto note = fields.optional_text("note", 64);
    if (fields.ok() && !title) std::abort();
    if (title && (title->empty() || utf8_length(*title) > 200)) std::abort();
    if (note && utf8_length(*note) > 64) std::abort();
    if (!fields.ok() && fields.error().empty()) std::abort();
  }
  const std::string trimmed = trim(body);
  if (trimmed.size() > body.size() || body.find(trimmed) == std::string::npos) std::abort();
  if (utf8_length(body) > body.size()) std::abort();
  if (percent_decode(body).size() > body.size()) std::abort();
  return 0;
}
