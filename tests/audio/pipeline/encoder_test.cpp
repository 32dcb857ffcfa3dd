/*
 * Checks Mp3Writer by encoding a synthetic voice into temporary files, then decoding them or
 * comparing their bytes. The normal path is create, which opens the file, then write for each
 * block, then finish, which consumes the writer and returns the duration in seconds. A writer
 * destroyed without finish must still write out its buffer and free its encoder. Failures are
 * provoked with a missing directory, /dev/full and a file size limit. The open_encoders count
 * outlives a single writer, so a leak in one test would show up in later ones too.
 */
#include "audio/pipeline/encoder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <system_error>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/mp3.hpp"

namespace quorella::audio {
namespace {

namespace fs = std::filesystem;
using test::decode_mp3;
using test::TempDir;

constexpr std::size_t CODEC_DELAY = 1105;  // 576 encoder + 529 decoder samples

// Speech-like test signal: a few voiced partials under a slow syllable envelope, with a pitch
// glide so that every stretch of it has its own shape (cross-correlation finds it unambiguously).
std::vector<float> voice(std::size_t n, std::size_t offset = 0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i + offset) / 48000.0;
    // pitch 140 Hz +- 40 Hz at 0.7 Hz, integrated into a phase
    const double phase = 2.0 * M_PI * (140.0 * t - 40.0 / (2.0 * M_PI * 0.7) * std::cos(2.0 * M_PI * 0.7 * t));
    const double envelope = 0.35 + 0.25 * std::sin(2.0 * M_PI * 3.1 * t);
    // The envelope peaks at 0.6 and the partials add up to at most 1.05, so samples stay within
    // 0.63 and never clip.
    x[i] = static_cast<float>(envelope * (0.6 * std::sin(phase) + 0.3 * std::sin(3.0 * phase) + 0.15 * std::sin(7.0 * phase)));
  }
  return x;
}

std::expected<double, std::string> encode(const fs::path& path, const std::vector<float>& signal, std::size_t block = 9600) {
  auto writer = Mp3Writer::create(path);
  if (!writer) return std::unexpected(writer.error());
  for (std::size_t at = 0; at < signal.size(); at += block) {
    // The last block may be short: 145234 samples in blocks of 9600 give 15 full blocks and one of
    // 1234.
    const std::size_t n = std::min(block, signal.size() - at);
    if (auto written = writer->write(std::span(signal).subspan(at, n)); !written) return std::unexpected(written.error());
  }
  return std::move(*writer).finish();
}

TEST(Mp3Writer, WritesAPlainConstantBitRateStreamThatKeepsItsTail) {
  TempDir dir;
  // The odd length leaves a partial MP3 frame: 145234 samples are 126 frames of 1152 plus 82, so
  // the end survives only if finish drains the encoder.
  const auto signal = voice(3 * 48000 + 1234);
  auto seconds = encode(dir / "a.mp3", signal, 9600);
  ASSERT_TRUE(seconds) << seconds.error();
  EXPECT_EQ(*seconds, static_cast<double>(signal.size()) / 48000.0);

  auto decoded = decode_mp3(dir / "a.mp3");
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_GE(decoded->bytes.size(), 4u);
  // A frame header in the very first bytes (sync bits, then MPEG-1 Layer III without CRC) means
  // that no tag precedes the audio.
  EXPECT_EQ(decoded->bytes[0], 0xff);
  EXPECT_EQ(decoded->bytes[1], 0xfb);
  EXPECT_TRUE(decoded->mpeg1);
  EXPECT_TRUE(decoded->layer3);
  EXPECT_TRUE(decoded->mono);
  EXPECT_TRUE(decoded->constant_bitrate);
  EXPECT_EQ(decoded->bitrate_kbps, 64);
  EXPECT_EQ(decoded->rate, 48000);
  EXPECT_EQ(decoded->channels, 1);
  EXPECT_FALSE(decoded->id3v2);
  EXPECT_FALSE(decoded->id3v1);
  EXPECT_FALSE(decoded->info_frame);
  // At 64 kbit/s a frame of 1152 samples lasts 24 ms and takes 192 bytes, with no padding at 48
  // kHz.
  EXPECT_EQ(decoded->bytes.size(), decoded->frames * 192);  // nothing but 192-byte frames

  // Everything accepted comes back, after the codec delay.
  const std::span<const float> out = decoded->samples;
  const std::span<const float> in = signal;
  const std::size_t lag = test::best_lag(out, in.first(9600), 3000);
  EXPECT_NEAR(static_cast<double>(lag), static_cast<double>(CODEC_DELAY), 2.0);
  // Keeps the tail lookup below in range: with a lag of 1105 the output must hold at least 146339
  // samples.
  ASSERT_GE(out.size(), lag + signal.size());
  // The last 20 ms of input are in the file.
  const auto tail = in.last(960);
  EXPECT_GT(test::correlation(out, lag + signal.size() - tail.size(), tail), 0.95);
}

TEST(Mp3Writer, DurationCountsAcceptedSamplesOnly) {
  TempDir dir;
  auto writer = Mp3Writer::create(dir / "b.mp3");
  ASSERT_TRUE(writer) << writer.error();
  const auto block = voice(9600);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer->write(block));
  EXPECT_EQ(writer->samples(), 96'000u);
  auto seconds = std::move(*writer).finish();
  ASSERT_TRUE(seconds) << seconds.error();
  EXPECT_EQ(*seconds, 2.0);
  // The writer variable is still in scope, so it is finish that must have freed the encoder, not
  // the destructor.
  EXPECT_EQ(Mp3Writer::open_encoders(), 0);
}

TEST(Mp3Writer, FinishWithoutSamplesGivesZeroSeconds) {
  TempDir dir;
  auto writer = Mp3Writer::create(dir / "empty.mp3");
  ASSERT_TRUE(writer) << writer.error();
  auto seconds = std::move(*writer).finish();
  ASSERT_TRUE(seconds) << seconds.error();
  EXPECT_EQ(*seconds, 0.0);
  // Nothing was accepted, so nothing is drained: the file stays empty and the recording counts
  // as empty.
  EXPECT_EQ(fs::file_size(dir / "empty.mp3"), 0u);
  EXPECT_EQ(Mp3Writer::open_encoders(), 0);
}

TEST(Mp3Writer, ScratchBufferFollowsTheWorstCase) {
  TempDir dir;
  auto writer = Mp3Writer::create(dir / "c.mp3");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(voice(1)));
  // LAME's worst case is 1.25 bytes per sample plus 7200: one sample gives 7201.25, rounded up to
  // 7202, and 9600 samples give 19200.
  EXPECT_EQ(writer->scratch_capacity(), 7202u);
  ASSERT_TRUE(writer->write(voice(9600)));
  EXPECT_EQ(writer->scratch_capacity(), 19200u);
  ASSERT_TRUE(writer->write(voice(100)));
  EXPECT_EQ(writer->scratch_capacity(), 19200u);  // reused, not shrunk
}

TEST(Mp3Writer, MissingDirectoryFailsAndReleasesTheEncoder) {
  TempDir dir;
  ASSERT_EQ(Mp3Writer::open_encoders(), 0);
  auto writer = Mp3Writer::create(dir / "missing" / "d.mp3");
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), "No se pudo crear el archivo de la grabación: " +
                                std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_EQ(Mp3Writer::open_encoders(), 0);
}

TEST(Mp3Writer, CreateTruncatesAnExistingFile) {
  TempDir dir;
  test::write_text(dir / "e.mp3", std::string(50'000, 'x'));
  auto writer = Mp3Writer::create(dir / "e.mp3");
  ASSERT_TRUE(writer);
  // The writer is still alive and has written nothing, so the truncation must happen in create
  // itself.
  EXPECT_EQ(fs::file_size(dir / "e.mp3"), 0u);
}

// Meeting audio is for its user only, whatever the umask; a file already there is tightened too.
TEST(Mp3Writer, TheFileIsForItsUserOnly) {
  TempDir dir;
  test::write_text(dir / "old.mp3", "old");
  fs::permissions(dir / "old.mp3", fs::perms(0644));
  // Mask 0277 also takes the owner's write bit: a file opened with mode 0600 would end up as 0400,
  // so the mode has to be set explicitly after opening.
  for (const mode_t mask : {0000, 0022, 0277}) {
    // The umask belongs to the whole process, so it is restored before an ASSERT can leave the
    // test.
    const mode_t previous = ::umask(mask);
    auto fresh = Mp3Writer::create(dir / ("new-" + std::to_string(mask) + ".mp3"));
    auto old = Mp3Writer::create(dir / "old.mp3");
    ::umask(previous);
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(fs::status(dir / ("new-" + std::to_string(mask) + ".mp3")).permissions(), fs::perms(0600)) << mask;
    EXPECT_EQ(fs::status(dir / "old.mp3").permissions(), fs::perms(0600)) << mask;
  }
}

TEST(Mp3Writer, ReleaseWithoutFinishWritesOutTheBuffer) {
  TempDir dir;
  const auto signal = voice(4 * 9600);
  {
    auto writer = Mp3Writer::create(dir / "partial.mp3");
    ASSERT_TRUE(writer);
    for (std::size_t at = 0; at < signal.size(); at += 9600) ASSERT_TRUE(writer->write(std::span(signal).subspan(at, 9600)));
    // 38400 samples are 0.8 s, or about 6400 bytes at 64 kbit/s, too few to fill the buffer and
    // force a write.
    EXPECT_EQ(fs::file_size(dir / "partial.mp3"), 0u);  // still in the 8192-byte buffer
  }
  EXPECT_EQ(Mp3Writer::open_encoders(), 0);
  ASSERT_TRUE(encode(dir / "whole.mp3", signal));
  const std::string partial = test::read_text(dir / "partial.mp3");
  const std::string whole = test::read_text(dir / "whole.mp3");
  ASSERT_GT(partial.size(), 0u);
  // Only a prefix is required, since the whole file also holds what finish drains from the
  // encoder.
  EXPECT_EQ(whole.compare(0, partial.size(), partial), 0);
}

TEST(Mp3Writer, FullDiskReportsTheWriteError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Opening /dev/full succeeds; only writes to it fail, with ENOSPC, so the error appears once
  // buffered bytes are pushed out.
  auto writer = Mp3Writer::create("/dev/full");
  ASSERT_TRUE(writer) << writer.error();
  const auto block = voice(9600);
  std::expected<void, std::string> result;
  // A block yields about 1600 bytes, so the 8192-byte buffer overflows after a handful of them;
  // the cap of 100 only stops a loop that never fails.
  int accepted = 0;
  while ((result = writer->write(block)) && accepted < 100) ++accepted;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No se pudo escribir la grabación: " +
                                std::error_code(ENOSPC, std::generic_category()).message());
  // The block whose write failed is not counted, even though the encoder has already seen it.
  EXPECT_EQ(writer->samples(), static_cast<std::uint64_t>(accepted) * 9600u);
  auto flushed = writer->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().rfind("No se pudo guardar la grabación: ", 0), 0u) << flushed.error();
}

// A block whose MP3 bytes exceed the file buffer goes to the file in one direct write; on a
// full disk that write's error is the result too, and the samples are not counted.
TEST(Mp3Writer, FullDiskReportsALargeDirectWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto writer = Mp3Writer::create("/dev/full");
  ASSERT_TRUE(writer) << writer.error();
  const auto block = voice(5 * 48'000);  // about 40 000 bytes of MP3, far over the 8192-byte buffer
  auto written = writer->write(block);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No se pudo escribir la grabación: " +
                                 std::error_code(ENOSPC, std::generic_category()).message());
  EXPECT_EQ(writer->samples(), 0u);
}

// A disk that fills up part-way (a file size limit stands in for it): the file keeps every
// byte written before the failure, as an exact prefix of the complete stream.
TEST(Mp3Writer, FullDiskKeepsEverythingWrittenBefore) {
  TempDir dir;
  // Four seconds make about 32000 bytes, well past the 10000-byte limit set below.
  const auto signal = voice(20 * 9600);
  ASSERT_TRUE(encode(dir / "whole.mp3", signal));
  const std::string whole = test::read_text(dir / "whole.mp3");

  constexpr rlim_t LIMIT = 10'000;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ kills the process; when it is ignored, the write past the limit returns an
  // error instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  limited.rlim_cur = LIMIT;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string error;
  {
    // The writer is destroyed inside this scope, while the limit still holds, so its destructor
    // cannot add bytes beyond it.
    auto writer = Mp3Writer::create(dir / "cut.mp3");
    if (writer) {
      for (std::size_t at = 0; at < signal.size() && error.empty(); at += 9600) {
        // The error is kept for later rather than asserted here, as leaving early would skip
        // restoring the limit and the signal handler.
        if (auto written = writer->write(std::span(signal).subspan(at, 9600)); !written) error = written.error();
      }
    } else {
      error = writer.error();
    }
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(error.rfind("No se pudo escribir la grabación: ", 0), 0u) << error;
  const std::string cut = test::read_text(dir / "cut.mp3");
  // The limit falls inside a frame (52 frames are 9984 bytes), so the part of a write that still
  // fitted must be kept as well.
  EXPECT_EQ(cut.size(), LIMIT);
  EXPECT_EQ(whole.compare(0, cut.size(), cut), 0);
}

TEST(Mp3Writer, ErrorKindsNameLameResults) {
  EXPECT_EQ(lame_setup_error_kind(-1), "Generic");
  EXPECT_EQ(lame_setup_error_kind(-10), "NoMem");
  EXPECT_EQ(lame_setup_error_kind(-11), "BadBRate");
  EXPECT_EQ(lame_setup_error_kind(-12), "BadSampleFreq");
  EXPECT_EQ(lame_setup_error_kind(-13), "InternalError");
  // Setup and encoding number their errors separately: -10 is NoMem in setup but unknown in
  // encoding, where NoMem is -2.
  EXPECT_EQ(lame_setup_error_kind(-2), "Other(-2)");
  EXPECT_EQ(lame_encode_error_kind(-1), "BufferTooSmall");
  EXPECT_EQ(lame_encode_error_kind(-2), "NoMem");
  EXPECT_EQ(lame_encode_error_kind(-3), "InvalidState");
  EXPECT_EQ(lame_encode_error_kind(-4), "PsychoAcoustic");
  EXPECT_EQ(lame_encode_error_kind(-10), "Other(-10)");
}

TEST(Mp3Writer, MovedWriterKeepsOwnership) {
  TempDir dir;
  auto created = Mp3Writer::create(dir / "m.mp3");
  ASSERT_TRUE(created);
  Mp3Writer writer = std::move(*created);
  EXPECT_EQ(Mp3Writer::open_encoders(), 1);
  ASSERT_TRUE(writer.write(voice(9600)));
  Mp3Writer other = std::move(writer);
  // Still one after two moves: a moved-from writer must neither count as an encoder nor free the
  // one it gave away.
  EXPECT_EQ(Mp3Writer::open_encoders(), 1);
  auto seconds = std::move(other).finish();
  ASSERT_TRUE(seconds);
  EXPECT_EQ(*seconds, 0.2);
  EXPECT_EQ(Mp3Writer::open_encoders(), 0);
}

}  // namespace
}  // namespace quorella::audio
