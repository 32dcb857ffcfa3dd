// Pieces of the generation worker and the pages: voice detection, the rule-based draft,
// Markdown rendering, running programs without a shell.
#include <gtest/gtest.h>

#include "pages/markdown.hpp"
#include "worker/draft.hpp"
#include "worker/subprocess.hpp"
#include "worker/vad.hpp"

namespace ql = quorella_local;

TEST(VoiceDetector, FindsStretchesAboveTheNoiseFloorAndBridgesShortGaps) {
  std::vector<float> frames(150, -70.0f);                  // 4.5 s of quiet at 30 ms frames
  for (int i = 10; i < 30; ++i) frames[i] = -20.0f;         // 0.3 .. 0.9 s
  for (int i = 35; i < 50; ++i) frames[i] = -22.0f;         // after a 0.15 s gap: bridged
  for (int i = 90; i < 95; ++i) frames[i] = -20.0f;         // 0.15 s alone: too short
  frames[130] = -20.0f;                                     // a click
  const auto s = ql::find_speech(frames, 30);
  // Frames 10 to 29 and 35 to 49 merge across the five quiet frames between them. The start is 10
  // * 30 ms = 0.3 s, and the end is that of the last loud frame, 50 * 30 ms = 1.5 s; the short
  // burst and the click add no stretch.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_DOUBLE_EQ(s[0].start_s, 0.3);
  EXPECT_DOUBLE_EQ(s[0].end_s, 1.5);
  // An even level has no frame that stands out from its own floor, so nothing is found; no frames
  // at all also gives an empty list.
  EXPECT_TRUE(ql::find_speech(std::vector<float>(50, -90.0f), 30).empty());
  EXPECT_TRUE(ql::find_speech({}, 30).empty());
}

TEST(BasicDraft, PicksAgreementsAndTasksAndKeepsTheTranscript) {
  const auto d = ql::basic_draft(
      "Buenos días. Revisamos el tema de los costos.\nDecidimos aplazar la compra. Luis tiene que llamar al proveedor.",
      "Comité de obras.mp3");
  EXPECT_EQ(d.model, ql::kBasicDraftModel);
  // Searching backwards from position 0 can match only at the very start, so this is a "begins
  // with" check. The title is the file name without its extension, and the line break between the
  // second and third sentences has become a space in the summary.
  EXPECT_EQ(d.markdown.rfind("# Acta: Comité de obras\n\n## Resumen\n\nBuenos días. Revisamos el tema de los costos. Decidimos aplazar la compra.", 0), 0u) << d.markdown;
  // Sentences are sorted by their wording and may appear twice: this one is in the summary and
  // again under the topics.
  EXPECT_NE(d.markdown.find("## Temas tratados\n\n- Revisamos el tema de los costos.\n"), std::string::npos);
  EXPECT_NE(d.markdown.find("## Acuerdos\n\n- Decidimos aplazar la compra.\n"), std::string::npos);
  EXPECT_NE(d.markdown.find("## Tareas\n\n- Luis tiene que llamar al proveedor.\n"), std::string::npos);
  // A transcript with no agreement in it gets a fixed sentence saying so.
  const auto empty = ql::basic_draft("Hola.", "x.mp3");
  EXPECT_NE(empty.markdown.find("No se identificaron acuerdos explícitos."), std::string::npos);
  EXPECT_EQ(ql::meeting_title("Grabación de escritorio.mp3"), "Grabación de escritorio");
  // A name of nothing but blanks falls back to a default title.
  EXPECT_EQ(ql::meeting_title("   "), "Reunión");
}

TEST(Markdown, RendersStructureAndEscapesEverything) {
  // One document mixes every construct, with markup characters placed inside a heading, inline
  // code, a table cell and a code block, since each of these has to escape its own text.
  const std::string html = ql::markdown_to_html(
      "# Acta <b>\n\nTexto **fuerte** y *suave* con `code<>`.\n\n- uno\n- dos & tres\n\n1. a\n2. b\n\n"
      "> cita\n\n| A | B |\n|---|---|\n| 1 | <i>2</i> |\n\n---\n```\n<script>\n```\n[x](javascript:alert(1))");
  EXPECT_NE(html.find("<h1>Acta &lt;b&gt;</h1>"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>Texto <strong>fuerte</strong> y <em>suave</em> con <code>code&lt;&gt;</code>.</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<ul>\n<li>uno</li>\n<li>dos &amp; tres</li>\n</ul>"), std::string::npos) << html;
  EXPECT_NE(html.find("<ol>\n<li>a</li>\n<li>b</li>\n</ol>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>&lt;i&gt;2&lt;/i&gt;</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<pre><code>&lt;script&gt;\n</code></pre>"), std::string::npos) << html;
  // The closing bracket is left out of the search so that a script tag with attributes would be
  // caught as well.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The input ends with a link to a javascript: address, so no link attribute may appear anywhere
  // in the output.
  EXPECT_EQ(html.find("href"), std::string::npos);
}

TEST(Subprocess, RunsWithoutAShellAndHonoursLimits) {
  const auto never = [] { return false; };
  auto echo = ql::run_process({"printf", "%s", "$(id) ; `x`"}, "", 10, never);
  ASSERT_TRUE(echo);
  // With a shell in between, $(id) and the backquotes would have been replaced by the output of
  // commands; here printf receives them as written.
  EXPECT_EQ(echo->out, "$(id) ; `x`");
  EXPECT_EQ(echo->exit_code, 0);
  // 300000 bytes exceed what a Linux pipe holds by default (64 KiB), so input must be written
  // while output is being read. Writing all of it first would leave cat and the caller waiting for
  // each other.
  auto cat = ql::run_process({"cat"}, std::string(300000, 'a'), 10, never);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out.size(), 300000u);
  // A non-zero exit is a normal result with its code; the error side is for programs that could
  // not start or were stopped.
  EXPECT_EQ(ql::run_process({"sh", "-c", "exit 7"}, "", 10, never)->exit_code, 7);
  EXPECT_EQ(ql::run_process({"/no/such/program"}, "", 10, never).error(), ql::ProcessFailure::start_failed);
  EXPECT_EQ(ql::run_process({"sleep", "30"}, "", 1, never).error(), ql::ProcessFailure::timed_out);
  // The callback says yes from the first time it is asked, and the limit of 30 s is too long to be
  // what ends the run.
  EXPECT_EQ(ql::run_process({"sleep", "30"}, "", 30, [] { return true; }).error(), ql::ProcessFailure::cancelled);
  // A program that closes its output but keeps running is still stopped.
  EXPECT_EQ(ql::run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, "", 1, never).error(), ql::ProcessFailure::timed_out);
  // yes never stops printing, so it passes the cap of 65536 long before the 10 s are over.
  EXPECT_EQ(ql::run_process({"yes"}, "", 10, never, 1 << 16).error(), ql::ProcessFailure::output_too_large);
}

TEST(DraftEndpoint, OnlyLoopbackUrlsAreUsed) {
  EXPECT_TRUE(ql::is_loopback_http_url("http://127.0.0.1:8080/v1/chat/completions"));
  EXPECT_TRUE(ql::is_loopback_http_url("http://localhost:11434/v1/chat/completions"));
  EXPECT_TRUE(ql::is_loopback_http_url("http://[::1]:8080/v1"));
  // The host only begins with the loopback address, so comparing a prefix of the URL would wrongly
  // accept it.
  EXPECT_FALSE(ql::is_loopback_http_url("http://127.0.0.1.evil.example/v1"));
  EXPECT_FALSE(ql::is_loopback_http_url("https://api.example.com/v1"));
  // What stands before the @ is user information; the host of this URL is evil.example.
  EXPECT_FALSE(ql::is_loopback_http_url("http://localhost@evil.example/"));
}
