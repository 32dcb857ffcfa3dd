/*
 * Decodes an MP3 with libmpg123 into a 16 kHz mono WAV and measures its loudness on the way. The
 * first bytes are tested for other formats; then each decoded frame is mixed down to one channel,
 * pushed through the resampler and handed to one lambda that both writes the sample and adds it to
 * the running level, so the WAV and the levels describe the same samples. The WAV header becomes
 * valid only at finish(), and the last checks run after that, so a refused file can leave a
 * complete WAV behind.
 */
#include "worker/audio.hpp"

#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace quorella_local {

namespace {
// The working WAV holds the meeting's audio: readable by this user only.
const std::filesystem::path& private_file(const std::filesystem::path& p) {
  // The creation mode covers a new file, and fchmod narrows one that already existed. This runs in
  // the stream's initialiser, so the mode is set before audio is written. A failed open is not
  // reported here; callers see only the state of the stream.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  return p;
}

// Writes 16-bit PCM samples after a WAV header whose sizes are patched at the end.
class WavWriter {
 public:
  // Reserves 44 zero bytes so that samples start at their final offset.
  explicit WavWriter(const std::filesystem::path& p) : out_(private_file(p), std::ios::binary) {
    char header[44] = {};
    out_.write(header, sizeof header);
  }
  bool good() const { return static_cast<bool>(out_); }
  void add(float s) {
    // Decoded floats can pass full scale, and the cast to 16 bits could not hold them. 1.0 gives
    // 32767, -1.0 gives -32767, and 2.0 also ends at 32767.
    const float c = std::clamp(s, -1.0f, 1.0f);
    const int16_t v = static_cast<int16_t>(std::lrint(c * 32767.0f));
    out_.write(reinterpret_cast<const char*>(&v), 2);
    ++samples_;
  }
  bool finish() {
    // Two bytes per sample: one second is 16000 samples, so data is 32000 and the RIFF size 32036,
    // where 36 counts the header bytes after that size field. Fields are copied in host byte
    // order, which matches WAV on little-endian machines.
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
      // Subtracting the step, not zeroing, carries the fraction over. From 48000 Hz the step is 3
      // and every third sample emits; from 44100 Hz it is 2.75625, so the first output averages
      // three samples and the 0.24375 left over makes a later group only two long.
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

namespace {
using Code = AudioError::Code;

// Formats recognised by their first bytes, which are not MP3 whatever their name says.
const char* other_format(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char b[12] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  // A file that is too short or cannot be opened gives a small or zero count, and at() matches
  // nothing beyond it. An unopenable file therefore returns null here and is left for mpg123_open
  // to report.
  const size_t n = static_cast<size_t>(in.gcount());
  auto at = [&](size_t off, const char* magic) {
    const size_t len = std::strlen(magic);
    return n >= off + len && std::memcmp(b + off, magic, len) == 0;
  };
  if (at(0, "RIFF") && at(8, "WAVE")) return "un archivo WAV";
  if (at(0, "OggS")) return "un archivo Ogg";
  if (at(0, "fLaC")) return "un archivo FLAC";
  if (at(4, "ftyp")) return "un archivo MP4";
  if (at(0, "\x1a\x45\xdf\xa3")) return "un archivo WebM";
  if (at(0, "FORM")) return "un archivo AIFF";
  if (at(0, "#!AMR")) return "un archivo AMR";
  return nullptr;
}

// Bytes of the file that should be MP3 frames: all but the ID3 tags at either end.
uint64_t frame_area(const std::filesystem::path& file) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return 0;
  std::ifstream in(file, std::ios::binary);
  unsigned char h[10] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  uint64_t skip = 0;
  if (in.gcount() == 10 && std::memcmp(h, "ID3", 3) == 0) {
    // ID3v2 stores its size in four 7-bit groups and leaves out the 10-byte header. Bytes 0, 0, 2,
    // 1 give 2 * 128 + 1 = 257, so skip is 267.
    skip = 10 + ((uint64_t{h[6]} & 0x7f) << 21 | (uint64_t{h[7]} & 0x7f) << 14 | (uint64_t{h[8]} & 0x7f) << 7 |
                 (uint64_t{h[9]} & 0x7f));
    if (h[5] & 0x10) skip += 10;  // footer
  }
  if (size >= 128) {
    char t[3] = {};
    in.clear();
    in.seekg(static_cast<std::streamoff>(size - 128));
    in.read(t, 3);
    if (in.gcount() == 3 && std::memcmp(t, "TAG", 3) == 0) size -= 128;
  }
  // A tag claiming more than the file holds yields 0, not a wrapped unsigned number.
  return size > skip ? size - skip : 0;
}
}  // namespace

std::expected<DecodedAudio, AudioError> decode_to_wav(const std::filesystem::path& mp3,
                                                      const std::filesystem::path& wav) {
  if (const char* kind = other_format(mp3))
    return std::unexpected(AudioError{Code::not_mp3, std::string("no contiene audio MP3 (es ") + kind + ")"});
  int err = MPG123_OK;
  std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> mh(mpg123_new(nullptr, &err), mpg123_delete);
  if (!mh) return std::unexpected(AudioError{Code::io, "no pudimos iniciar el decodificador de MP3"});
  mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Clears the accepted formats so that only 32-bit float remains; the loop below reads the output
  // as float without checking the encoding.
  mpg123_format_none(mh.get());
  for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
    mpg123_format(mh.get(), rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(mh.get(), mp3.c_str()) != MPG123_OK)
    return std::unexpected(AudioError{Code::unreadable, "el archivo de audio no se puede abrir"});

  long rate = 0;
  int channels = 0, encoding = 0;
  WavWriter out(wav);
  if (!out.good()) return std::unexpected(AudioError{Code::io, "no pudimos escribir el audio de trabajo"});
  std::unique_ptr<Downsampler> down;
  DecodedAudio result;
  // 16000 * 30 / 1000 = 480 samples. A shorter last frame reaches the WAV but gets no entry in
  // frame_db.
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
      // 20 * log10(1e-5) is -100, so the threshold meets the floor without a jump and silence
      // never reaches log10. An RMS of 0.1 gives -20.
      result.frame_db.push_back(rms > 1e-5 ? static_cast<float>(20 * std::log10(rms)) : -100.0f);
      frame_sum = 0;
      frame_fill = 0;
    }
  };

  // Frame by frame, adding up the bytes the MPEG frames take: a file whose bytes are mostly
  // something else (the decoder resynchronising on chance patterns) is not an MP3 recording.
  uint64_t frame_bytes = 0;
  // A total for the whole file that good frames do not reset. The 51st failing call ends the loop,
  // and the checks after it judge what was decoded.
  int errors = 0;
  for (;;) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t done = 0;
    const int rc = mpg123_decode_frame(mh.get(), &num, &audio, &done);
    // The format can change mid-file, so the rate and channels are read again and the resampler
    // restarts, dropping its partly filled period.
    if (rc == MPG123_NEW_FORMAT || !down) {
      mpg123_getformat(mh.get(), &rate, &channels, &encoding);
      if (rate > 0) down = std::make_unique<Downsampler>(rate);
    }
    if (rc == MPG123_OK) {
      mpg123_frameinfo fi{};
      if (mpg123_info(mh.get(), &fi) == MPG123_OK && fi.framesize > 0) frame_bytes += static_cast<uint64_t>(fi.framesize);
    }
    if (done > 0 && audio && down && channels > 0) {
      const size_t n = done / sizeof(float);
      const float* f = reinterpret_cast<const float*>(audio);
      for (size_t i = 0; i + channels <= n; i += channels) {
        float s = 0;
        for (int c = 0; c < channels; ++c) s += f[i + c];
        down->push(s / channels, emit);
      }
    }
    // Tested after the samples are used, so audio delivered with the end is kept.
    if (rc == MPG123_DONE) break;
    // A damaged frame now and then is skipped; a file that keeps failing is refused.
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT && ++errors > 50) break;
  }
  mpg123_close(mh.get());
  if (!out.finish()) return std::unexpected(AudioError{Code::io, "no pudimos escribir el audio de trabajo"});
  const uint64_t area = frame_area(mp3);
  const uint64_t stray = area > frame_bytes ? area - frame_bytes : 0;
  // Both limits must be passed: with an area of 1,000,000 bytes and 700,000 in frames, the stray
  // 300,000 exceeds 16384 and the quarter, 250,000, so the file is refused. The fixed limit spares
  // small files with a little padding.
  if (stray > 16 * 1024 && stray > area / 4)
    return std::unexpected(AudioError{Code::not_mp3, "no contiene audio MP3 (el archivo no es un MP3)"});
  result.seconds = static_cast<double>(total) / kSpeechRate;
  if (total == 0 || result.seconds < kMinAudioSeconds)
    return std::unexpected(AudioError{Code::no_audio, "no contiene audio (el MP3 está vacío o incompleto)"});
  return result;
}

}  // namespace quorella_local
