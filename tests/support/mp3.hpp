// Test helpers for checking recorded MP3 files by decoding them with libmpg123.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quorella::test {

struct DecodedMp3 {
  std::vector<std::uint8_t> bytes;  // the file as it is on disk
  long rate = 0;                    // output rate of the decoder
  int channels = 0;
  std::vector<float> samples;       // decoded audio (interleaved when stereo), f32
  std::size_t frames = 0;           // MPEG frames decoded
  // Per-stream facts, true only when every frame agrees.
  bool mpeg1 = true;
  bool layer3 = true;
  bool mono = true;
  bool constant_bitrate = true;     // every frame has the same bit rate and no VBR/ABR mode
  int bitrate_kbps = 0;             // bit rate of the first frame
  // Tags and header frames that a plain stream must not have.
  bool id3v2 = false;               // "ID3" at the start
  bool id3v1 = false;               // "TAG" 128 bytes before the end
  bool info_frame = false;          // "Xing", "Info" or "VBRI" inside the first frame

  double seconds() const { return channels > 0 && rate > 0 ? double(samples.size()) / channels / rate : 0.0; }
};

// Decodes a whole file. Error: a description of what failed.
std::expected<DecodedMp3, std::string> decode_mp3(const std::filesystem::path& path);

// The lag (0..max_lag) at which `reference` best matches `decoded` (normalised cross-correlation
// over the reference's length); MP3 output lags its input by the codec delay.
std::size_t best_lag(std::span<const float> decoded, std::span<const float> reference, std::size_t max_lag);

// Normalised correlation of `reference` against `decoded` starting at `offset` (1.0 = same shape).
double correlation(std::span<const float> decoded, std::size_t offset, std::span<const float> reference);

// A temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file as text (empty when unreadable).
std::string read_text(const std::filesystem::path& path);
// Writes `text` to `path`, replacing it.
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace quorella::test
