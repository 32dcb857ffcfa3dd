// Writing the minutes: by an operator-configured program, by an OpenAI-compatible chat endpoint
// on loopback, or, with neither, a deterministic Spanish draft made by simple rules.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "worker/vad.hpp"

namespace quorella_local {

struct Draft {
  std::string markdown;
  std::string model;  // what really wrote the text
};

inline constexpr const char* kBasicDraftModel = "quorella-local/borrador-por-reglas";
inline constexpr const char* kNoTranscriptModel = "quorella-local/detector-de-voz";

// The meeting's title from the audio's name ("Comité.mp3" → "Comité").
std::string meeting_title(const std::string& audio_name);
// "# Acta: …", summary, topics, agreements and tasks picked by keyword rules, full transcript.
Draft basic_draft(const std::string& transcript, const std::string& audio_name);
// Without a transcription engine: the speaking stretches with times, said plainly.
Draft stretches_draft(const std::string& audio_name, const std::vector<Stretch>& stretches, double seconds);
// The transcript alone, kept as the result when drafting fails.
std::string transcript_document(const std::string& transcript, const std::string& audio_name);

// Errors are Spanish texts naming the cause.
std::expected<Draft, std::string> draft_with_command(const Config& cfg, const std::string& transcript,
                                                     const std::function<bool()>& cancelled);
std::expected<Draft, std::string> draft_with_chat(const Config& cfg, const std::string& transcript,
                                                  const std::string& audio_name);
// True for http URLs whose host is 127.0.0.1, localhost or [::1].
bool is_loopback_http_url(const std::string& url);

}  // namespace quorella_local
