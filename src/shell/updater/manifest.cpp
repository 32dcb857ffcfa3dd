/*
 * Turns manifest text into a Manifest that names exactly one package. parse_manifest checks the
 * size, then the JSON shape, the version and the optional texts, and only then picks the entry
 * that supplies the URL and signature. platform_keys gives the default search order for that pick,
 * and url_file_name both vets the URL here and supplies the name that verify_package later
 * compares with the signed comment.
 */
#include "shell/updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "shell/updater/semver.hpp"

namespace quorella::updater {
namespace {

constexpr std::size_t kMaxManifest = 1u << 20;

std::string bad_text() { return "La información de la actualización no es válida."; }

// Fails on a missing, non-text, empty or over-16384-byte member; `out` may already be overwritten
// then.
bool text_member(const nlohmann::json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return !out.empty() && out.size() <= 16384;
}

// Optional text: absent or null is none; any other non-text is a fault.
bool optional_text(const nlohmann::json& obj, const char* name, std::optional<std::string>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool web_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

}  // namespace

std::vector<std::string> platform_keys() {
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64";
#else
  const std::string arch = "unknown";
#endif
  return {"linux-" + arch + "-tar", "linux-" + arch};
}

Expected<Manifest> parse_manifest(std::string_view text, const std::vector<std::string>& keys) {
  if (text.size() > kMaxManifest) return refuse(UpdateCode::bad_manifest, bad_text());
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line refuses.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return refuse(UpdateCode::bad_manifest, bad_text());
  Manifest m;
  if (!text_member(doc, "version", m.version) || !parse_semver(m.version)) return refuse(UpdateCode::bad_manifest, bad_text());
  if (!optional_text(doc, "notes", m.notes) || !optional_text(doc, "pub_date", m.pub_date))
    return refuse(UpdateCode::bad_manifest, bad_text());

  // Points into `doc`, so it is valid only while `doc` lives unchanged.
  const nlohmann::json* entry = nullptr;
  if (auto p = doc.find("platforms"); p != doc.end()) {
    if (!p->is_object()) return refuse(UpdateCode::bad_manifest, bad_text());
    for (const auto& key : keys) {
      if (auto e = p->find(key); e != p->end()) {
        entry = &*e;
        // The first key present wins; if its entry is malformed, the manifest is refused and later
        // keys are not tried.
        break;
      }
    }
    if (!entry) return refuse(UpdateCode::no_package, "No hay una versión nueva para este sistema.");
  } else {
    entry = &doc;
  }
  if (!entry->is_object() || !text_member(*entry, "url", m.url) || !text_member(*entry, "signature", m.signature) ||
      !web_url(m.url) || url_file_name(m.url).empty())
    return refuse(UpdateCode::bad_manifest, bad_text());
  return m;
}

std::string url_file_name(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  auto path = rest.substr(slash);
  auto name = path.substr(path.rfind('/') + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

}  // namespace quorella::updater
