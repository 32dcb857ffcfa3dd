// Mp3Writer: encodes the final mono signal (48 kHz, f32, nominal -1.0..1.0) into an MP3 file
// while the recording runs: MPEG-1 Layer III, 64 kbit/s CBR, mono, no ID3 tag and no
// Xing/LAME information frame, so the file is complete as written and never needs its start
// rewritten.
//
// Ownership: a writer owns exclusively one LAME handle, the output file and an 8192-byte file
// buffer; it is move-only. Releasing a writer without `finish` (a failure, a cancel) releases
// LAME, writes out whatever is still buffered (ignoring errors) and closes the file; the partial
// file stays on disk.
// Threads: one thread at a time (created on a command thread, then moved to the mixing thread,
// which alone calls write, flush, sync and finish). No lock.
// Durability: the file is written through a FileSystem (audio/model/file_system.hpp); `sync`
// (each checkpoint) and `finish` put what was written on the disk with fdatasync, so a power
// cut keeps at least the audio of the last checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/model/file_system.hpp"

struct lame_global_struct;

namespace quorella::audio {

class Mp3Writer {
 public:
  static constexpr int BITRATE_KBPS = 64;
  static constexpr int QUALITY = 5;
  static constexpr std::size_t FILE_BUFFER = 8192;

  // Sets up LAME, then creates (or truncates) the file, mode 0600 whatever the umask (an existing
  // regular file is set to 0600 too; a device such as /dev/full is left as it is). On failure
  // nothing stays open and the LAME handle is released. Errors: "No se pudo inicializar el
  // codificador de audio.", "Codificador: canales ({kind})" ... "Codificador: cabecera ({kind})",
  // "No se pudo preparar el codificador de audio ({kind})", "No se pudo crear el archivo de la
  // grabación: {error}". `files`: where the file is written (none: the operating system's).
  static std::expected<Mp3Writer, std::string> create(const std::filesystem::path& path,
                                                      std::shared_ptr<FileSystem> files = nullptr);

  Mp3Writer(Mp3Writer&& other) noexcept;
  Mp3Writer& operator=(Mp3Writer&& other) noexcept;
  Mp3Writer(const Mp3Writer&) = delete;
  Mp3Writer& operator=(const Mp3Writer&) = delete;
  ~Mp3Writer();

  // Encodes one block and appends what LAME produced to the file buffer. `samples` grows only
  // when the bytes were accepted. Errors: "No se pudo codificar el audio ({kind})",
  // "No se pudo escribir la grabación: {error}".
  std::expected<void, std::string> write(std::span<const float> block);

  // Pushes the buffered bytes to the file (an ordinary write, no fsync).
  // Error: "No se pudo guardar la grabación: {error}".
  std::expected<void, std::string> flush();

  // A checkpoint: `flush`, then fdatasync of the file, so everything encoded so far survives a
  // power cut. Error: "No se pudo guardar la grabación: {error}".
  std::expected<void, std::string> sync();

  // Drains LAME, writes the last bytes, flushes and syncs (fdatasync), and returns samples / 48000.0 (a writer that
  // accepted no samples leaves an empty file and returns 0.0). The writer is
  // released in every outcome (use it no further). Errors: "No se pudo cerrar el audio ({kind})",
  // "No se pudo escribir el final de la grabación: {error}", "No se pudo guardar la grabación: {error}".
  std::expected<double, std::string> finish() &&;

  // Input samples accepted so far (successful writes only).
  std::uint64_t samples() const { return samples_; }
  // Seconds accepted so far: samples / 48000.
  double seconds() const { return static_cast<double>(samples_) / 48000.0; }
  // Capacity of the reused LAME output buffer (for tests of its sizing).
  std::size_t scratch_capacity() const { return scratch_.capacity(); }

  // LAME handles currently alive in the process (for leak checks in tests).
  static int open_encoders();

 private:
  Mp3Writer(lame_global_struct* lame, std::unique_ptr<WritableFile> file);
  // Appends to the 8192-byte buffer, writing to the file when it fills; errors are the
  // operating system's text.
  std::expected<void, std::string> buffered_write(const unsigned char* data, std::size_t size);
  std::expected<void, std::string> flush_buffer();
  void release() noexcept;

  lame_global_struct* lame_ = nullptr;
  std::unique_ptr<WritableFile> file_;
  std::vector<unsigned char> buffer_;   // pending file bytes, capacity 8192
  std::vector<unsigned char> scratch_;  // LAME's output for one call, reused
  std::uint64_t samples_ = 0;
};

// The {kind} texts of LAME's negative results: setup steps and lame_init_params
// (-1 Generic, -10 NoMem, -11 BadBRate, -12 BadSampleFreq, -13 InternalError), and
// encoding/flushing (-1 BufferTooSmall, -2 NoMem, -3 InvalidState, -4 PsychoAcoustic);
// anything else is "Other(<code>)".
std::string lame_setup_error_kind(int code);
std::string lame_encode_error_kind(int code);

}  // namespace quorella::audio
