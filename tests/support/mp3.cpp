/*
 * Decodes an MP3 with libmpg123 and gathers facts about the whole file, so that tests can judge an
 * encoder's output by a separate decoder. Tags and the info frame are found in the raw bytes, and
 * everything else comes from decoding frame by frame. The correlation functions then compare the
 * samples with a reference signal, first finding the delay and then measuring the likeness at it.
 * Temporary folders and small text helpers complete the set.
 */
#include "support/mp3.hpp"

#include <mpg123.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

namespace quorella::test {

namespace fs = std::filesystem;

std::expected<DecodedMp3, std::string> decode_mp3(const fs::path& path) {
  DecodedMp3 result;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path.string());
    result.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto& bytes = result.bytes;
  result.id3v2 = bytes.size() >= 3 && std::memcmp(bytes.data(), "ID3", 3) == 0;
  result.id3v1 = bytes.size() >= 128 && std::memcmp(bytes.data() + bytes.size() - 128, "TAG", 3) == 0;
  // The marker follows the 4-byte frame header and the side information, whose size depends on the
  // format: 9, 17 or 32 bytes, hence 13, 21 or 36. Offsets count from the first byte of the file,
  // so this applies when the first frame starts there.
  for (std::size_t offset : {13u, 21u, 36u}) {
    if (bytes.size() >= offset + 4) {
      const char* at = reinterpret_cast<const char*>(bytes.data() + offset);
      if (std::memcmp(at, "Xing", 4) == 0 || std::memcmp(at, "Info", 4) == 0 || std::memcmp(at, "VBRI", 4) == 0) {
        result.info_frame = true;
      }
    }
  }

  int error = MPG123_OK;
  mpg123_handle* handle = mpg123_new(nullptr, &error);
  if (handle == nullptr) return std::unexpected(std::string("mpg123_new: ") + mpg123_plain_strerror(error));
  // Releases the decoder on every return below, including the error ones.
  struct Close {
    mpg123_handle* handle;
    ~Close() { mpg123_close(handle); mpg123_delete(handle); }
  } close{handle};
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0);
  // Gapless decoding would trim the encoder's delay and padding; without it they stay in the
  // samples, where best_lag can measure the delay.
  mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  if (mpg123_open(handle, path.c_str()) != MPG123_OK) {
    return std::unexpected(std::string("mpg123_open: ") + mpg123_strerror(handle));
  }

  bool first = true;
  for (;;) {
    off_t frame_number = 0;
    unsigned char* audio = nullptr;
    std::size_t size = 0;
    const int status = mpg123_decode_frame(handle, &frame_number, &audio, &size);
    if (status == MPG123_NEED_MORE || status == MPG123_DONE) break;
    // This status announces the output format and brings no samples, so it is not counted as a
    // frame.
    if (status == MPG123_NEW_FORMAT) {
      int encoding = 0;
      mpg123_getformat(handle, &result.rate, &result.channels, &encoding);
      if (encoding != MPG123_ENC_FLOAT_32) return std::unexpected(std::string("decoder does not give f32"));
      continue;
    }
    if (status != MPG123_OK) return std::unexpected(std::string("mpg123_decode_frame: ") + mpg123_strerror(handle));
    mpg123_frameinfo2 info{};
    mpg123_info2(handle, &info);
    ++result.frames;
    result.mpeg1 = result.mpeg1 && info.version == MPG123_1_0;
    result.layer3 = result.layer3 && info.layer == 3;
    result.mono = result.mono && info.mode == MPG123_M_MONO;
    if (first) result.bitrate_kbps = info.bitrate;
    // Needs the line above: the first frame sets the bitrate that all later ones must match.
    result.constant_bitrate = result.constant_bitrate && info.vbr == MPG123_CBR && info.bitrate == result.bitrate_kbps;
    first = false;
    const auto* samples = reinterpret_cast<const float*>(audio);
    result.samples.insert(result.samples.end(), samples, samples + size / sizeof(float));
  }
  if (result.frames == 0) {
    // With no frames, nothing has tested these flags, so they must not claim success.
    result.mpeg1 = result.layer3 = result.mono = result.constant_bitrate = false;
  }
  return result;
}

// The result is normalised to between -1 and 1, so loudness does not matter: a decoded signal at
// twice the reference still gives 1. A window past the end, or silence on either side, gives 0 and
// avoids a division by zero.
double correlation(std::span<const float> decoded, std::size_t offset, std::span<const float> reference) {
  if (offset + reference.size() > decoded.size()) return 0.0;
  double dot = 0.0, a2 = 0.0, b2 = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double a = decoded[offset + i];
    const double b = reference[i];
    dot += a * b;
    a2 += a * a;
    b2 += b * b;
  }
  if (a2 == 0.0 || b2 == 0.0) return 0.0;
  return dot / std::sqrt(a2 * b2);
}

std::size_t best_lag(std::span<const float> decoded, std::span<const float> reference, std::size_t max_lag) {
  std::size_t best = 0;
  // Lies below any possible correlation, so lag 0 is always taken first; the strict comparison
  // then keeps the smallest lag among equals.
  double best_value = -2.0;
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    const double value = correlation(decoded, lag, reference);
    if (value > best_value) {
      best_value = value;
      best = lag;
    }
  }
  return best;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("quorella-test-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() % 100000));
    std::error_code ec;
    // True only if this call made the folder, so a name already taken leads to another try with a
    // new counter value.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace quorella::test
