/*
 * Produces the Markdown minutes of a meeting by one of four routes: keyword rules over the
 * transcript, a table of the stretches with voice when there is no transcript, an external
 * program, or a chat completion service over HTTP. The first two build the text from their
 * arguments and have no error result; the other two can fail and then return a Spanish message.
 * Every draft carries the name of the model or method that made it. The caller picks the route, as
 * nothing here falls back from one to another.
 */
#include "worker/draft.hpp"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "worker/subprocess.hpp"

namespace quorella_local {

namespace {
std::string lower_ascii(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which the
  // bytes of UTF-8 accents become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim_ws(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  // Blank text must leave here: substr would throw on npos. Past this point a last non-blank
  // character surely exists.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A line break ends a sentence even without punctuation, so headings and speaker lines stay
    // apart.
    if (c == '\n' || c == '\r') {
      if (!trim_ws(cur).empty()) out.push_back(trim_ws(cur));
      cur.clear();
      continue;
    }
    cur += c;
    // The mark must be followed by a space, a newline or the end, so "3.5" stays whole and
    // "Bueno... sigamos" splits only after the third dot.
    if ((c == '.' || c == '?' || c == '!') && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n')) {
      if (!trim_ws(cur).empty()) out.push_back(trim_ws(cur));
      cur.clear();
    }
  }
  // Keeps a tail without closing punctuation; a transcript with no punctuation at all comes back
  // as one sentence per line.
  if (!trim_ws(cur).empty()) out.push_back(trim_ws(cur));
  return out;
}

std::string bullets(const std::vector<std::string>& all, std::initializer_list<const char*> words,
                    const char* none, size_t max = 10) {
  std::string out;
  size_t n = 0;
  for (const auto& s : all) {
    const std::string l = lower_ascii(s);
    // Matches substrings, so "acord" finds both "acordamos" and "acordado". The words must be
    // given in lower case, since only the sentence is lowered. One sentence may appear under
    // several headings.
    if (std::any_of(words.begin(), words.end(), [&](const char* w) { return l.find(w) != std::string::npos; })) {
      out += "- " + s + "\n";
      // Stops at max, so the earliest matches in the transcript are the ones kept.
      if (++n == max) break;
    }
  }
  return n ? out : std::string("- ") + none + "\n";
}

std::string clock_text(double seconds) {
  // Rounding comes before the choice of format, so 3599.6 shows as 1:00:00 and not 60:00. 75 gives
  // 01:15 and 3725 gives 1:02:05.
  const long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string duration_text(double seconds) {
  const long s = std::lround(seconds);
  // A very short stretch still shows as 1 s, never 0 s. Hours are not split off: 3725 gives 62 min
  // 5 s.
  if (s < 60) return std::to_string(std::max(1L, s)) + " s";
  return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
}
}  // namespace

std::string meeting_title(const std::string& audio_name) {
  std::string t = trim_ws(audio_name);
  const size_t dot = t.rfind('.');
  // Drops a suffix of at most five bytes, dot included: "Comité.mp3" becomes "Comité" and ".flac"
  // also goes, while a longer ending stays. A name whose only dot comes first is kept whole.
  if (dot != std::string::npos && dot > 0 && t.size() - dot <= 5) t = t.substr(0, dot);
  t = trim_ws(t);
  return t.empty() ? "Reunión" : t;
}

Draft basic_draft(const std::string& transcript, const std::string& audio_name) {
  const auto all = sentences(transcript);
  std::string summary;
  // The summary is simply the first three sentences. Since an unpunctuated tail also counts as a
  // sentence, it is empty only for a blank transcript.
  for (size_t i = 0; i < all.size() && i < 3; ++i) summary += (i ? " " : "") + all[i];
  std::string md = "# Acta: " + meeting_title(audio_name) + "\n\n## Resumen\n\n" +
                   (summary.empty() ? "La transcripción no contiene frases completas." : summary) + "\n\n";
  md += "## Temas tratados\n\n" +
        bullets(all, {"tema", "hablamos", "revisamos", "revisar", "discutimos", "punto", "analizamos", "present"},
                "No se identificaron temas de forma automática.");
  md += "\n## Acuerdos\n\n" +
        bullets(all, {"acord", "acuerdo", "decidimos", "se decid", "aprob", "quedamos en", "queda claro"},
                "No se identificaron acuerdos explícitos.");
  md += "\n## Tareas\n\n" +
        bullets(all, {"tarea", "se encarga", "encargar", "me encargo", "responsable", "pendiente", "enviar",
                      "preparar", "tiene que", "hay que", "deber", "para el "},
                "No se identificaron tareas explícitas.");
  md += "\n## Transcripción completa\n\n" + trim_ws(transcript) + "\n\n---\n\n"
        "*Borrador hecho por quorella-local con reglas simples, sin un modelo de IA.*\n";
  return {md, kBasicDraftModel};
}

Draft stretches_draft(const std::string& audio_name, const std::vector<Stretch>& stretches, double seconds) {
  double voiced = 0;
  // Adds the lengths as they come, so the percentage below is right only if the stretches do not
  // overlap.
  for (const auto& s : stretches) voiced += s.end_s - s.start_s;
  std::string md = "# Acta: " + meeting_title(audio_name) + "\n\n"
                   "> No hay un motor de transcripción configurado en este servidor, así que esta acta "
                   "no recoge lo que se dijo: solo muestra cuándo se habló. Para obtener la "
                   "transcripción y el acta redactada, configura uno (opción `--transcribe-cmd`).\n\n"
                   "## Resumen\n\n";
  md += "La grabación dura " + clock_text(seconds) + ". ";
  if (stretches.empty()) {
    md += "No se detectó voz en ella.\n";
    return {md, kNoTranscriptModel};
  }
  // The test avoids dividing by a zero duration. 90 s of voice in a 600 s recording gives 15.
  const int pct = seconds > 0 ? static_cast<int>(std::lround(100 * voiced / seconds)) : 0;
  md += "Se detectaron " + std::to_string(stretches.size()) +
        (stretches.size() == 1 ? " tramo con voz" : " tramos con voz") + ", que suman " +
        duration_text(voiced) + " (" + std::to_string(pct) + " % de la grabación).\n\n"
        "## Tramos con voz\n\n| # | Inicio | Fin | Duración |\n|---|---|---|---|\n";
  // Caps the table, not the figures above it: with 620 stretches the count and total cover them
  // all, 500 rows are listed and the closing line mentions the other 120.
  const size_t shown = std::min<size_t>(stretches.size(), 500);
  for (size_t i = 0; i < shown; ++i)
    md += "| " + std::to_string(i + 1) + " | " + clock_text(stretches[i].start_s) + " | " +
          clock_text(stretches[i].end_s) + " | " + duration_text(stretches[i].end_s - stretches[i].start_s) + " |\n";
  if (shown < stretches.size())
    md += "\nY " + std::to_string(stretches.size() - shown) + " tramos más.\n";
  return {md, kNoTranscriptModel};
}

std::string transcript_document(const std::string& transcript, const std::string& audio_name) {
  return "# Transcripción: " + meeting_title(audio_name) + "\n\n" + trim_ws(transcript) + "\n";
}

std::expected<Draft, std::string> draft_with_command(const Config& cfg, const std::string& transcript,
                                                     const std::function<bool()>& cancelled) {
  // The program receives only the transcript, not the meeting's name. draft_cmd must have at least
  // one element, because its first is read below for the error text and the model name.
  auto r = run_process(cfg.draft_cmd, transcript, cfg.draft_timeout_s, cancelled);
  if (!r) {
    // Each case has to return, since the code after this block dereferences r. A new
    // ProcessFailure value needs its own case here.
    switch (r.error()) {
      case ProcessFailure::start_failed: return std::unexpected("no se pudo ejecutar " + cfg.draft_cmd[0]);
      case ProcessFailure::timed_out: return std::unexpected("el programa de redacción superó el tiempo límite");
      case ProcessFailure::cancelled: return std::unexpected("cancelado");
      case ProcessFailure::output_too_large: return std::unexpected("el programa de redacción devolvió demasiado texto");
    }
  }
  // The exit code is tested before the output, so text printed by a program that then failed is
  // discarded.
  if (r->exit_code != 0)
    return std::unexpected("el programa de redacción terminó con el código " + std::to_string(r->exit_code));
  if (trim_ws(r->out).empty()) return std::unexpected("el programa de redacción no devolvió texto");
  // Without a configured model name the program's file name stands in: "/usr/bin/redactar" gives
  // "redactar".
  const std::string model = !cfg.draft_model.empty()
                                ? cfg.draft_model
                                : std::filesystem::path(cfg.draft_cmd[0]).filename().string();
  return Draft{trim_ws(r->out) + "\n", model};
}

bool is_loopback_http_url(const std::string& url) {
  if (url.rfind("http://", 0) != 0) return false;
  const std::string rest = url.substr(7);
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    const std::string h = host;
    if (rest.compare(0, h.size(), h) == 0 && (rest.size() == h.size() || rest[h.size()] == ':' || rest[h.size()] == '/'))
      return true;
  }
  return false;
}

std::expected<Draft, std::string> draft_with_chat(const Config& cfg, const std::string& transcript,
                                                  const std::string& audio_name) {
  if (!is_loopback_http_url(cfg.draft_url))
    return std::unexpected("el servicio de redacción debe estar en este equipo (http://127.0.0.1)");
  const size_t slash = cfg.draft_url.find('/', 7);
  const std::string origin = cfg.draft_url.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/v1/chat/completions" : cfg.draft_url.substr(slash);
  httplib::Client cli(origin);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(cfg.draft_timeout_s);
  nlohmann::json req{
      {"model", cfg.draft_model.empty() ? "default" : cfg.draft_model},
      {"temperature", 0.2},
      {"messages",
       nlohmann::json::array(
           {{{"role", "system"},
             {"content",
              "Eres un asistente que redacta actas de reuniones en español. Con la transcripción "
              "que recibes, escribe el acta en Markdown: un título de primer nivel, un resumen, "
              "los temas tratados, las decisiones y acuerdos, y las tareas con responsables y "
              "fechas cuando se mencionen. No inventes nada que no esté en la transcripción."}},
            {{"role", "user"},
             {"content", "Reunión: " + meeting_title(audio_name) + "\n\nTranscripción:\n" + transcript}}})}};
  // This call blocks until there is an answer or an error; unlike the command route, it takes no
  // cancellation callback.
  auto res = cli.Post(path, req.dump(), "application/json");
  if (!res) return std::unexpected("el servicio de redacción no respondió (" + httplib::to_string(res.error()) + ")");
  if (res->status != 200)
    return std::unexpected("el servicio de redacción respondió con el estado " + std::to_string(res->status));
  // Parsing without exceptions turns bad JSON into a discarded value. The first at() then throws
  // on it, so malformed JSON and a missing field end in the same message.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  try {
    const std::string text = body.at("choices").at(0).at("message").at("content").get<std::string>();
    if (trim_ws(text).empty()) return std::unexpected("el servicio de redacción no devolvió texto");
    // The name reported by the service wins over the configured one, as it may serve a different
    // model than requested. The generic label is used when both are empty.
    std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : cfg.draft_model;
    if (model.empty()) model = "modelo local";
    return Draft{trim_ws(text) + "\n", model};
  } catch (const std::exception&) {
    return std::unexpected("la respuesta del servicio de redacción no tiene el formato esperado");
  }
}

}  // namespace quorella_local
