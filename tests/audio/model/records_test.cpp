/*
 * Pins the exact JSON text that the engine's records turn into, since whoever reads it depends on
 * member names, order and number format. Records are built in place, passed through
 * to_compact_json and compared as whole strings, while single numbers go through f32_number and
 * compact. The remaining test covers text that is not valid UTF-8. No state is shared, so the
 * tests can run in any order.
 */
#include "audio/model/records.hpp"

#include <gtest/gtest.h>

namespace quorella::audio {
namespace {

TEST(Records, CompactJsonKeepsMemberOrderAndNulls) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // Empty optionals must appear as null instead of being left out. The 999 in RecordingMeta has no
  // counterpart in its JSON.
  const Case cases[] = {
      {to_compact_json(Started{"18bcfe56800-0", false, "USB Microphone", std::nullopt}),
       R"({"id":"18bcfe56800-0","systemAudio":false,"microphone":"USB Microphone","warning":null})"},
      {to_compact_json(Started{"a-1", false, "Mic", "No hay audio del sistema."}),
       R"({"id":"a-1","systemAudio":false,"microphone":"Mic","warning":"No hay audio del sistema."})"},
      {to_compact_json(Finished{"a-1", 2.0, 16128, 0.0}),
       R"({"id":"a-1","seconds":2.0,"bytes":16128,"trimmedSeconds":0.0})"},
      {to_compact_json(Tick{1.4, 2.25, 0.6f, 1.0f}),
       R"({"seconds":1.4,"elapsedSeconds":2.25,"microphoneLevel":0.6,"systemLevel":1.0})"},
      {to_compact_json(Notice{"system", std::nullopt, NoticeCode::system_silent, "Llevamos medio minuto",
                              NoticeKind::Warning, true}),
       R"({"source":"system","device":null,"code":"system_silent","message":"Llevamos medio minuto","kind":"warning","settings":true})"},
      {to_compact_json(Notice{"microphone", "Mic 2", NoticeCode::microphone_switched, "Cambiamos", NoticeKind::Info, false}),
       R"({"source":"microphone","device":"Mic 2","code":"microphone_switched","message":"Cambiamos","kind":"info","settings":false})"},
      {to_compact_json(Failed{"No se pudo escribir la grabación: disco lleno"}),
       R"({"message":"No se pudo escribir la grabación: disco lleno"})"},
      {to_compact_json(std::vector<InputDevice>{{"pulse:mic1", "USB Microphone", true}, {"pulse:mic2", "Otro", false}}),
       R"([{"id":"pulse:mic1","name":"USB Microphone","isDefault":true},{"id":"pulse:mic2","name":"Otro","isDefault":false}])"},
      {to_compact_json(std::vector<AudioWindow>{}), "[]"},
      {to_compact_json(AudioWindow{"w1", 4242, "Reunión"}), R"({"id":"w1","pid":4242,"title":"Reunión"})"},
      {to_compact_json(RecordingMeta{"18bcfe56800-0", 1700000000000, 12.5, 999, true, false}),
       R"({"id":"18bcfe56800-0","startedAtMs":1700000000000,"seconds":12.5,"finished":true,"systemAudio":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

// Widening a float to double before printing would expose its rounding: 0.1f * 6.0f would come out
// as 0.6000000238418579. NaN has no form in JSON, so it becomes null.
TEST(Records, FloatsAreWrittenInTheirShortestForm) {
  EXPECT_EQ(compact(f32_number(0.1f * 6.0f)), "0.6");
  EXPECT_EQ(compact(f32_number(0.0f)), "0.0");
  EXPECT_EQ(compact(f32_number(1.0f / 3.0f)), "0.33333334");
  EXPECT_EQ(compact(f32_number(std::nanf(""))), "null");
}

// The byte 0xFF cannot occur in UTF-8, and the JSON library throws on it by default. Here it must
// turn into U+FFFD, the bytes EF BF BD, so that one odd device name cannot lose the whole answer.
TEST(Records, InvalidUtf8IsReplacedNotThrown) {
  const std::string bad = "Mic \xff";
  std::string json;
  EXPECT_NO_THROW(json = to_compact_json(InputDevice{"pulse:x", bad, false}));
  EXPECT_NE(json.find("\"name\":\"Mic \xEF\xBF\xBD\""), std::string::npos) << json;
}

}  // namespace
}  // namespace quorella::audio
