// The updater's version reader on up to three lines of any text: what it accepts is in strict
// form, and the precedence of what it accepts is a total order (reflexive, antisymmetric,
// transitive) that build metadata does not change and that the "is it newer" check follows.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/updater/semver.hpp"

using namespace quorella::updater;

namespace {

bool plain_number(const std::string& s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> texts;
  std::vector<SemVer> versions;
  while (texts.size() < 3) {
    const auto nl = text.find('\n');
    texts.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (auto t : texts) {
    auto v = parse_semver(t);
    if (!v) continue;
    if (t.size() > 256 || !plain_number(v->major) || !plain_number(v->minor) || !plain_number(v->patch)) std::abort();
    for (const auto& p : v->pre)
      if (p.empty()) std::abort();
    if (compare(*v, *v) != 0) std::abort();
    // The same version without its build metadata has the same precedence.
    if (auto plus = t.find('+'); plus != std::string_view::npos) {
      auto bare = parse_semver(t.substr(0, plus));
      if (!bare || compare(*bare, *v) != 0) std::abort();
    }
    versions.push_back(*v);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      const auto ij = compare(versions[i], versions[j]);
      if (ij != reversed(compare(versions[j], versions[i]))) std::abort();
      for (std::size_t k = 0; k < versions.size(); ++k) {
        const auto jk = compare(versions[j], versions[k]);
        const auto ik = compare(versions[i], versions[k]);
        if (ij == jk && ik != ij) std::abort();
        if (ij == 0 && ik != jk) std::abort();
      }
    }
  }
  if (texts.size() >= 2) {
    auto a = parse_semver(texts[0]), b = parse_semver(texts[1]);
    const bool newer = a && b && compare(*a, *b) > 0;
    if (is_newer(texts[0], texts[1]) != newer) std::abort();
  }
  return 0;
}
