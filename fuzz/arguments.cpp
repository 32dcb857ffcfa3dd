// The command table's argument checking on any call: the first byte picks the command, the rest
// is the arguments' text as the page would send it. Parsing and checking answer a value or an
// invalid_argument refusal; a refusal names an argument that is missing or not of its type, and
// arguments the checker lets through read back with the commands' own readers without throwing;
// the recording identifier check never lets a path through.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "audio/commands/commands.hpp"
#include "audio/commands/handlers.hpp"

using namespace quorella::audio;

namespace {

// Reads one checked argument the way its command does.
void read_back(const Json& args, const ArgSpec& spec) {
  const std::string name(spec.name);
  switch (spec.type) {
    case ArgType::Bool: (void)bool_argument(args, name.c_str()); break;
    case ArgType::String: (void)text_argument(args, name.c_str()); break;
    case ArgType::StringOrNull: (void)optional_text_argument(args, name.c_str()); break;
    case ArgType::StringMapOrNull:
      if (auto it = args.find(name); it != args.end() && !it->is_null()) {
        for (const auto& [key, value] : it->items()) (void)value.get<std::string>();
      }
      break;
  }
}

// Whether the arguments break one of the specs: a required one missing or one of another type.
bool breaks_a_spec(const Json& args, std::span<const ArgSpec> specs) {
  for (const auto& spec : specs) {
    auto it = args.find(std::string(spec.name));
    if (it == args.end() ? !may_be_left_out(spec.type) : !argument_fits(spec.type, *it)) return true;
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
  const auto refused = check_arguments(command.name, *args, command.args);
  if (refused.has_value() != breaks_a_spec(*args, command.args)) std::abort();
  if (refused) {
    if (refused->code != ErrorCode::invalid_argument || refused->text.empty()) std::abort();
    return 0;
  }
  try {
    for (const auto& spec : command.args) read_back(*args, spec);
  } catch (const std::exception&) {
    std::abort();  // the checker let through what a command cannot read
  }
  if (args->contains("id") && (*args)["id"].is_string()) {
    const auto& id = (*args)["id"].get_ref<const std::string&>();
    if (valid_recording_id(id) && id.find_first_of("/.\\") != std::string::npos) std::abort();
  }
  return 0;
}
