// The command table's argument checking on any call: the first byte picks the command, the rest
// is the arguments' text as the page would send it. Parsing and checking answer a value or an
// invalid_argument refusal; arguments the checker lets through are of their declared types; the
// recording identifier check never lets a path through.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/commands/commands.hpp"
#include "audio/commands/handlers.hpp"

using namespace quorella::audio;

namespace {

bool of_type(const Json& args, const ArgSpec& spec) {
  if (!args.contains(spec.name)) return spec.type == ArgType::StringOrNull || spec.type == ArgType::StringMapOrNull;
  const Json& value = args.at(std::string(spec.name));
  switch (spec.type) {
    case ArgType::Bool: return value.is_boolean();
    case ArgType::String: return value.is_string();
    case ArgType::StringOrNull: return value.is_string() || value.is_null();
    case ArgType::StringMapOrNull:
      if (value.is_null()) return true;
      if (!value.is_object()) return false;
      for (const auto& member : value) {
        if (!member.is_string()) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto table = commands();
  const Command& command = table[data[0] % table.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = parse_arguments(command.name, text);
  if (!args) {
    if (args.error().code != ErrorCode::invalid_argument) std::abort();
    return 0;
  }
  if (!args->is_object()) std::abort();
  if (auto refused = check_arguments(command.name, *args, command.args)) {
    if (refused->code != ErrorCode::invalid_argument || refused->text.empty()) std::abort();
    return 0;
  }
  for (const auto& spec : command.args) {
    if (!of_type(*args, spec)) std::abort();
  }
  if (args->contains("id") && (*args)["id"].is_string()) {
    const auto& id = (*args)["id"].get_ref<const std::string&>();
    if (valid_recording_id(id) && id.find_first_of("/.\\") != std::string::npos) std::abort();
  }
  return 0;
}
