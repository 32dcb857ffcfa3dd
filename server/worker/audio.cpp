#include "worker/audio.hpp"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>

namespace quorella_local {

namespace {
// Writes 16-bit PCM samples after a WAV header whose sizes are patched at the end.
class WavWriter {
 public:
  explicit WavWriter(const std::filesystem::path& p) : out_(p, std::ios::binary) {
    char header[44] = {};
    out_.write(header, sizeof header);
  }
  bool good() const { return static_cast<bool>(out_); }
  void add(float s) {
    const float c = std::clamp(s, -1.0f, 1.0f);
    const int16_t v = static_cast<int16_t>(std::lrint(c * 32767.0f));
    out_.write(reinterpret_cast<const char*>(&v), 2);
    ++samples_;
  }
  bool finish() {
    const uint32_t data = static_cast<uint32_t>(samples_ * 2);
    out_.seekp(0);
    auto u32 = [&](uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); };
    out_.write("RIFF", 4);
    u32(36 + data);
    out_.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kSpeechRate);
    u32(kSpeechRate * 2);
    u16(2);
    u16(16);
    out_.write("data", 4);
    u32(data);
    out_.flush();
    return static_cast<bool>(out_);
  }

 private:
  std::ofstream out_;
  uint64_t samples_ = 0;
};

// Turns any input rate into 16 kHz by averaging the input samples that fall in each output
// period (a box filter: enough for speech detection and recognisers that resample anyway).
class Downsampler {
 public:
  explicit Downsampler(long in_rate) : step_(static_cast<double>(in_rate) / kSpeechRate) {}
  template <class Emit>
  void push(float s, Emit&& emit) {
    acc_ += s;
    ++count_;
    pos_ += 1.0;
    if (pos_ >= step_) {
      pos_ -= step_;
      emit(static_cast<float>(acc_ / count_));
      acc_ = 0;
      count_ = 0;
    }
  }

 private:
  double step_;
  double pos_ = 0;
  double acc_ = 0;
  int count_ = 0;
};
}  // namespace

std::expected<DecodedAudio, std::string> decode_to_wav(const std::filesystem::path& mp3,
                                                       const std::filesystem::path& wav) {
  int err = MPG123_OK;
  std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> mh(mpg123_new(nullptr, &err), mpg123_delete);
  if (!mh) return std::unexpected("no pudimos iniciar el decodificador de MP3");
  mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_format_none(mh.get());
  for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
    mpg123_format(mh.get(), rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(mh.get(), mp3.c_str()) != MPG123_OK)
    return std::unexpected("el archivo de audio no se puede abrir");

  long rate = 0;
  int channels = 0, encoding = 0;
  WavWriter out(wav);
  if (!out.good()) return std::unexpected("no pudimos escribir el audio de trabajo");
  std::unique_ptr<Downsampler> down;
  DecodedAudio result;
  const int frame_len = kSpeechRate * kFrameMs / 1000;
  double frame_sum = 0;
  int frame_fill = 0;
  uint64_t total = 0;
  auto emit = [&](float s) {
    out.add(s);
    ++total;
    frame_sum += static_cast<double>(s) * s;
    if (++frame_fill == frame_len) {
      const double rms = std::sqrt(frame_sum / frame_len);
      result.frame_db.push_back(rms > 1e-5 ? static_cast<float>(20 * std::log10(rms)) : -100.0f);
      frame_sum = 0;
      frame_fill = 0;
    }
  };

  std::vector<unsigned char> buf(64 * 1024);
  int errors = 0;
  for (;;) {
    size_t done = 0;
    const int rc = mpg123_read(mh.get(), buf.data(), buf.size(), &done);
    if (rc == MPG123_NEW_FORMAT || !down) {
      mpg123_getformat(mh.get(), &rate, &channels, &encoding);
      if (rate > 0) down = std::make_unique<Downsampler>(rate);
    }
    if (done > 0 && down && channels > 0) {
      const size_t n = done / sizeof(float);
      const float* f = reinterpret_cast<const float*>(buf.data());
      for (size_t i = 0; i + channels <= n; i += channels) {
        float s = 0;
        for (int c = 0; c < channels; ++c) s += f[i + c];
        down->push(s / channels, emit);
      }
    }
    if (rc == MPG123_DONE) break;
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
      // A damaged frame now and then is skipped; a file that keeps failing is refused.
      if (++errors > 50 || done == 0) break;
    }
  }
  mpg123_close(mh.get());
  if (!out.finish()) return std::unexpected("no pudimos escribir el audio de trabajo");
  if (total == 0) return std::unexpected("el archivo no contiene audio MP3 que podamos leer");
  result.seconds = static_cast<double>(total) / kSpeechRate;
  return result;
}

}  // namespace quorella_local
