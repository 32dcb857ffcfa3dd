// Uploads that hold no audio: another format named .mp3, a cut-off MP3, bytes that are not audio
// at all. The decoder refuses them with a code, and the job fails saying there is no audio.
#include <cmath>
#include <fstream>

#include "road_fixture.hpp"
#include "worker/audio.hpp"

namespace road {
namespace {

namespace ql = quorella_local;
using Code = ql::AudioError::Code;

// A 16-bit mono WAV of a tone.
std::string wav_bytes(double seconds, int rate = 16000) {
  // Each sample takes two bytes: 5 s at 16000 Hz is 80000 samples, so 160000 bytes of data after a
  // 44-byte header.
  const uint32_t n = static_cast<uint32_t>(seconds * rate);
  std::string out = "RIFF";
  // Both helpers append the value in the machine's own byte order, which matches the little-endian
  // fields of WAV only on a little-endian host.
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF size leaves out its own first 8 bytes, hence 36 header bytes plus the data; for 3 s
  // that is 36 + 96000 = 96036.
  u32(36 + n * 2);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(n * 2);
  // The sample goes through int16_t first because converting a negative double straight to an
  // unsigned type is undefined, while int16_t to uint16_t keeps the bits.
  for (uint32_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.07))));
  return out;
}

TEST(DecodeAudio, WhatHoldsNoMp3AudioIsRefusedWithItsCode) {
  TempDir t;
  const std::string mp3 = test_mp3();
  std::string noise(200000, '\0');
  // Computed from the index instead of drawn at random, so every run decodes the same bytes.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 11);
  struct Case {
    const char* name;
    std::string bytes;
    Code code;
    const char* says;
  };
  // Cutting 44 bytes removes exactly the header, so the second entry holds raw samples with no WAV
  // marker and expects only the general message. The cut-off MP3s expect no_audio instead of
  // not_mp3: the format is recognised, but too little of it is there.
  const Case cases[] = {
      {"WAV named .mp3", wav_bytes(5), Code::not_mp3, "no contiene audio MP3 (es un archivo WAV)"},
      {"WAV data without its header", wav_bytes(5).substr(44), Code::not_mp3, "no contiene audio MP3"},
      {"noise", noise, Code::not_mp3, "no contiene audio MP3"},
      {"a web page", "<!doctype html><html>" + std::string(40000, 'x') + "</html>", Code::not_mp3, "no contiene audio MP3"},
      {"Ogg", "OggS" + std::string(5000, '\0'), Code::not_mp3, "(es un archivo Ogg)"},
      {"first 700 bytes of an MP3", mp3.substr(0, 700), Code::no_audio, "no contiene audio (el MP3 está vacío o incompleto)"},
      {"first 3000 bytes of an MP3 (0.3 s)", mp3.substr(0, 3000), Code::no_audio, "no contiene audio"},
      {"empty file", "", Code::no_audio, "no contiene audio"},
  };
  for (const auto& c : cases) {
    const fs::path in = t.path / "in.mp3";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the decoder opens it. Opening also truncates, so nothing of the previous,
    // perhaps longer, case remains.
    std::ofstream(in, std::ios::binary) << c.bytes;
    auto got = ql::decode_to_wav(in, t.path / "out.wav");
    ASSERT_FALSE(got) << c.name << " decoded to " << got->seconds << " s";
    EXPECT_EQ(got.error().code, c.code) << c.name << ": " << got.error().text;
    // The code must match exactly, but the text only has to contain the fragment, so the wording
    // around it may change.
    EXPECT_NE(got.error().text.find(c.says), std::string::npos) << c.name << ": " << got.error().text;
  }
  // The real thing, whole and with a tag in front, still decodes.
  const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x08\x00", 10) + std::string(1024, '\0');
  // The tag's size bytes 00 00 08 00 carry seven bits each: 8 * 128 = 1024, the number of zero
  // bytes that follow the 10-byte header. If one of the two changes, the other must too.
  for (const std::string& bytes : {mp3, id3 + mp3}) {
    const fs::path in = t.path / "ok.mp3";
    std::ofstream(in, std::ios::binary) << bytes;
    auto ok = ql::decode_to_wav(in, t.path / "ok.wav");
    ASSERT_TRUE(ok) << ok.error().text;
    // The same length is expected with and without the tag, so the tag's bytes must not count as
    // sound.
    EXPECT_NEAR(ok->seconds, 6.5, 0.2);
  }
}

TEST_F(Road, AJobOnAnUploadWithoutAudioFailsSayingSo) {
  const Account ana = account("ana");
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"WAV uploaded as MP3", wav_bytes(3), "No pudimos leer el audio: no contiene audio MP3 (es un archivo WAV)."},
      {"cut-off MP3", test_mp3().substr(0, 700), "No pudimos leer el audio: no contiene audio (el MP3 está vacío o incompleto)."},
  };
  for (const auto& c : cases) {
    const std::string path = upload(ana, c.bytes);
    // Creating the job answers 201 even though the upload holds no audio; the failure shows only
    // once the worker has run.
    auto res = post_api(ana, "/api/generation-jobs/audio", job_body(sign(ana, path), path).dump());
    ASSERT_EQ(res->status, 201) << c.name << ": " << res->body;
    const std::string id = json::parse(res->body)["job"]["id"];
    // The worker must return true here although the job itself ends as failed.
    ASSERT_TRUE(app_->run_worker_once()) << c.name;
    const json job = get_job(ana, id);
    EXPECT_EQ(job["status"], "failed") << c.name;
    // The whole message is compared: the decoder's text stands between a fixed opening and a final
    // full stop.
    EXPECT_EQ(job["errorMessage"], c.message) << c.name;
    EXPECT_TRUE(job["resultMarkdown"].is_null()) << c.name;
  }
}

}  // namespace
}  // namespace road
