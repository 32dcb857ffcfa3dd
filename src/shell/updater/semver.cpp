/*
 * Parses version text into its parts and orders two versions by precedence. parse_semver peels the
 * text from the right, build first, then pre-release, then the three core numbers, and refuses it
 * at the first bad piece. Numbers stay digit strings throughout, and compare relies on the parser
 * having refused leading zeros. is_newer joins both steps and is what the updater's decisions rest
 * on.
 */
#include "shell/updater/semver.hpp"

#include <algorithm>

namespace quorella::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Accepts "0" and "10" but not "01" or an empty piece.
bool numeric_ok(std::string_view s) { return !s.empty() && all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Splits `s` at `sep`; every piece must be accepted by `ok`.
template <class Ok>
std::optional<std::vector<std::string>> split(std::string_view s, char sep, Ok ok) {
  // There is at least one piece: empty input gives one empty piece, so refusing "1..2" or a
  // trailing separator is up to `ok`.
  std::vector<std::string> out;
  while (true) {
    auto at = s.find(sep);
    auto piece = s.substr(0, at);
    if (!ok(piece)) return std::nullopt;
    out.emplace_back(piece);
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros, more digits means a larger number: "10" beats "9" by length. At equal
  // length, text order is number order. No conversion, so nothing can overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.empty() || text.size() > 256) return std::nullopt;
  SemVer v;
  // The build is cut off before looking for a dash because it may contain one: in "1.0.0+a-b"
  // there is no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    if (!split(build, '.', [](std::string_view p) { return !p.empty() && std::all_of(p.begin(), p.end(), is_ident_char); }))
      return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first dash ends the core; later ones belong to identifiers, so "1.0.0-rc-1.2" has "rc-1"
  // and "2".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = split(text.substr(dash + 1), '.', [](std::string_view p) {
      if (p.empty() || !std::all_of(p.begin(), p.end(), is_ident_char)) return false;
      return !all_digits(p) || numeric_ok(p);
    });
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  auto core = split(text, '.', numeric_ok);
  if (!core || core->size() != 3) return std::nullopt;
  v.major = (*core)[0];
  v.minor = (*core)[1];
  v.patch = (*core)[2];
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
    if (auto c = compare_numbers(*x, *y); c != 0) return c;
  }
  // false orders below true, so the side without a pre-release is the greater; two releases are
  // equal here.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  const auto n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    // "rc.2" is below "rc.10": "rc" ties, then both are numbers and 2 < 10.
    std::strong_ordering c = xn && yn ? compare_numbers(x, y)
                             : xn != yn ? (xn ? std::strong_ordering::less : std::strong_ordering::greater)
                                        : x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

bool is_newer(std::string_view candidate, std::string_view running) {
  auto c = parse_semver(candidate);
  auto r = parse_semver(running);
  // Text that does not parse on either side answers false, so callers then see no update.
  return c && r && compare(*c, *r) == std::strong_ordering::greater;
}

}  // namespace quorella::updater
