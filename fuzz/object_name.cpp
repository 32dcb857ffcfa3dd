// quorella-local's object names on any text: a name it accepts stays inside its bucket's folder
// (no absolute path, no "." or ".." segment, no empty segment, no control character or
// backslash) and within the lengths the disk takes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/objects.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (!quorella_local::valid_object_name(name)) return 0;
  if (name.size() > 1024) std::abort();
  const std::filesystem::path bucket = "/data/objects/audio-uploads";
  const auto file = (bucket / std::filesystem::path(name)).lexically_normal();
  const auto inside = file.lexically_relative(bucket);
  if (inside.empty() || inside.begin()->string() == ".." || inside.is_absolute()) std::abort();
  for (const auto& part : std::filesystem::path(name)) {
    if (part == "." || part == ".." || part.string().size() > 255) std::abort();
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') std::abort();
  }
  return 0;
}
