/*
 * Turns blocks of 48 kHz mono float samples into MP3 bytes with LAME and stores them through the
 * FileSystem interface. Encoded bytes pass through two stages: LAME writes each call's output into
 * scratch_, then buffered_write gathers it in buffer_ until flush_buffer hands it to the file. A
 * writer starts in create, takes any number of write calls with sync as a checkpoint between them,
 * and ends in finish, the one step that drains the samples LAME still holds. A null lame_ marks a
 * writer that was moved from or released, and write and finish then return an error.
 */
#include "audio/pipeline/encoder.hpp"

#include <lame/lame.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <utility>

namespace quorella::audio {

namespace {

// Raised once lame_init has succeeded and lowered beside each lame_close; moving a writer passes
// the handle on and leaves the count alone.
std::atomic<int> live_encoders{0};

// LAME never takes more than this many samples per call here, so its int sizes cannot overflow.
constexpr std::size_t MAX_CALL_SAMPLES = 1u << 20;

std::string os_error(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// LAME's documented bound for one call's output, 1.25 n + 7200, with the quarter rounded up: 480
// samples give 480 + 120 + 7200 = 7800 bytes. At MAX_CALL_SAMPLES it is 1317920, which still fits
// the int that LAME takes as buffer size.
std::size_t worst_case_bytes(std::size_t samples) {
  return samples + (samples + 3) / 4 + 7200;  // n + ceil(n/4) + 7200
}

}  // namespace

std::string lame_setup_error_kind(int code) {
  switch (code) {
    case -1: return "Generic";
    case -10: return "NoMem";
    case -11: return "BadBRate";
    case -12: return "BadSampleFreq";
    case -13: return "InternalError";
    default: return "Other(" + std::to_string(code) + ")";
  }
}

// Kept apart from the setup table because the same code means different things in each: -1 is
// Generic there but BufferTooSmall here.
std::string lame_encode_error_kind(int code) {
  switch (code) {
    case -1: return "BufferTooSmall";
    case -2: return "NoMem";
    case -3: return "InvalidState";
    case -4: return "PsychoAcoustic";
    default: return "Other(" + std::to_string(code) + ")";
  }
}

int Mp3Writer::open_encoders() { return live_encoders.load(); }

// LAME is configured before the file is touched, so a rejected setting leaves an existing
// recording at this path untruncated. Until the constructor takes the handle over, each failure
// return has to call close_lame itself.
std::expected<Mp3Writer, std::string> Mp3Writer::create(const std::filesystem::path& path,
                                                        std::shared_ptr<FileSystem> files) {
  lame_t lame = lame_init();
  if (lame == nullptr) return std::unexpected("No se pudo inicializar el codificador de audio.");
  live_encoders.fetch_add(1);
  auto close_lame = [&lame] {
    lame_close(lame);
    live_encoders.fetch_sub(1);
  };

  // Applied in this order; the first failure stops.
  const auto fail_step = [&](int result, const char* message) -> std::optional<std::string> {
    // Zero or more is success; a bitrate step returning -1 would yield "Codificador: bitrate
    // (Generic)".
    if (result >= 0) return std::nullopt;
    return std::string(message) + " (" + lame_setup_error_kind(result) + ")";
  };
  std::optional<std::string> error;
  if (!error) error = fail_step(lame_set_num_channels(lame, 1), "Codificador: canales");
  if (!error) error = fail_step(lame_set_in_samplerate(lame, 48000), "Codificador: frecuencia");
  if (!error) error = fail_step(lame_set_brate(lame, BITRATE_KBPS), "Codificador: bitrate");
  if (!error) error = fail_step(lame_set_mode(lame, MONO), "Codificador: modo");
  if (!error) error = fail_step(lame_set_quality(lame, QUALITY), "Codificador: calidad");
  if (!error) error = fail_step(lame_set_bWriteVbrTag(lame, 0), "Codificador: cabecera");
  if (!error) {
    // Must follow all the setters: this call checks the chosen settings together and derives the
    // encoder's internal state from them.
    const int result = lame_init_params(lame);
    if (result < 0) error = "No se pudo preparar el codificador de audio (" + lame_setup_error_kind(result) + ")";
  }
  if (error) {
    close_lame();
    return std::unexpected(std::move(*error));
  }

  // Created or truncated for its user only: 0600 whatever the umask (meeting audio).
  if (!files) files = os_file_system();
  auto file = files->create(path, FileSystem::CreateOptions{});
  if (!file) {
    close_lame();
    return std::unexpected("No se pudo crear el archivo de la grabación: " + os_error(file.error()));
  }
  return Mp3Writer(lame, std::move(*file));
}

Mp3Writer::Mp3Writer(lame_global_struct* lame, std::unique_ptr<WritableFile> file) : lame_(lame), file_(std::move(file)) {
  // buffered_write never lets the buffer grow past FILE_BUFFER, so this one allocation is enough.
  buffer_.reserve(FILE_BUFFER);
}

// Nulling the source's lame_ and file_ makes its later release do nothing, so the handle is closed
// once.
Mp3Writer::Mp3Writer(Mp3Writer&& other) noexcept
    : lame_(std::exchange(other.lame_, nullptr)),
      file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      scratch_(std::move(other.scratch_)),
      samples_(std::exchange(other.samples_, 0)) {}

Mp3Writer& Mp3Writer::operator=(Mp3Writer&& other) noexcept {
  if (this != &other) {
    // The writer being replaced must put its pending bytes in its own file before buffer_ and
    // file_ are overwritten.
    release();
    lame_ = std::exchange(other.lame_, nullptr);
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    scratch_ = std::move(other.scratch_);
    samples_ = std::exchange(other.samples_, 0);
  }
  return *this;
}

Mp3Writer::~Mp3Writer() { release(); }

// Safe to repeat, since both members are null afterwards. It does not drain LAME, so samples still
// inside the encoder are lost unless finish ran first.
void Mp3Writer::release() noexcept {
  if (lame_ != nullptr) {
    lame_close(lame_);
    lame_ = nullptr;
    live_encoders.fetch_sub(1);
  }
  if (file_ != nullptr) {
    (void)flush_buffer();  // keep what was encoded; an error here has nowhere to go
    (void)file_->close();
    file_.reset();
  }
}

std::expected<void, std::string> Mp3Writer::flush_buffer() {
  if (buffer_.empty()) return {};
  if (file_ == nullptr) return std::unexpected(os_error(EBADF));
  const auto written = file_->append(buffer_.data(), buffer_.size());
  // Only the accepted prefix is removed, so a later flush carries on without repeating bytes: if
  // 5000 of 8192 were written, 3192 stay. A short write that reports no error code is returned as
  // EIO.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written.bytes));
  if (!buffer_.empty()) return std::unexpected(os_error(written.error != 0 ? written.error : EIO));
  return {};
}

std::expected<void, std::string> Mp3Writer::buffered_write(const unsigned char* data, std::size_t size) {
  if (size == 0) return {};
  // With 8000 bytes pending, 418 more would make 8418, so the 8000 are written first and the 418
  // are then buffered; a sum of exactly 8192 still fits.
  if (buffer_.size() + size > FILE_BUFFER) {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
  }
  // The buffer is always empty here, because any pending byte plus a size this large has already
  // forced the flush above; writing directly therefore keeps the bytes in order.
  if (size >= FILE_BUFFER) {  // too big for the buffer: straight to the file
    if (file_ == nullptr) return std::unexpected(os_error(EBADF));
    const auto written = file_->append(data, size);
    if (written.bytes != size) return std::unexpected(os_error(written.error != 0 ? written.error : EIO));
    return {};
  }
  buffer_.insert(buffer_.end(), data, data + size);
  return {};
}

std::expected<void, std::string> Mp3Writer::write(std::span<const float> block) {
  if (lame_ == nullptr) return std::unexpected("No se pudo codificar el audio (" + lame_encode_error_kind(-3) + ")");
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(block.size() - done, MAX_CALL_SAMPLES);
    const std::size_t needed = worst_case_bytes(n);
    // The size has to grow, not just the capacity, because size() is what LAME is told it may
    // fill.
    if (scratch_.size() < needed) scratch_.resize(needed);  // grown only, never freed
    // One channel was configured, so no right-hand samples are passed. A result of 0 is normal:
    // LAME holds input back until it can complete a frame.
    const int produced = lame_encode_buffer_ieee_float(lame_, block.data() + done, nullptr, static_cast<int>(n),
                                                       scratch_.data(), static_cast<int>(scratch_.size()));
    if (produced < 0) return std::unexpected("No se pudo codificar el audio (" + lame_encode_error_kind(produced) + ")");
    if (auto appended = buffered_write(scratch_.data(), static_cast<std::size_t>(produced)); !appended) {
      return std::unexpected("No se pudo escribir la grabación: " + appended.error());
    }
    done += n;
  } while (done < block.size());
  // Counted after the loop, so a block that fails in any of its slices adds nothing.
  samples_ += block.size();
  return {};
}

std::expected<void, std::string> Mp3Writer::flush() {
  if (auto flushed = flush_buffer(); !flushed) {
    return std::unexpected("No se pudo guardar la grabación: " + flushed.error());
  }
  return {};
}

std::expected<void, std::string> Mp3Writer::sync() {
  // Buffered bytes must reach the file first, or sync_data would not cover them.
  if (auto flushed = flush(); !flushed) return flushed;
  if (file_ == nullptr) return std::unexpected("No se pudo guardar la grabación: " + os_error(EBADF));
  if (auto synced = file_->sync_data(); !synced) {
    return std::unexpected("No se pudo guardar la grabación: " + os_error(synced.error()));
  }
  return {};
}

std::expected<double, std::string> Mp3Writer::finish() && {
  // Runs on every return path, after the return value has been built, so the result can still be
  // computed from the members.
  struct Release {
    Mp3Writer& writer;
    ~Release() { writer.release(); }
  } release_at_end{*this};

  if (lame_ == nullptr) return std::unexpected("No se pudo cerrar el audio (" + lame_encode_error_kind(-3) + ")");
  // LAME asks for at least 7200 bytes when flushing, and scratch_ is still empty if write was
  // never called.
  if (scratch_.size() < 7200) scratch_.resize(7200);
  // lame_encode_flush, not lame_encode_flush_nogap: the latter leaves the last ~47 ms of input
  // in the encoder, cutting off the end of every recording. With no ID3 calls made and the
  // information frame switched off, lame_encode_flush writes nothing but audio frames.
  // Without any input there is nothing to drain, and the file stays empty (lame_encode_flush
  // would pad out one frame of silence, making an empty recording look like one with audio).
  const int produced =
      samples_ == 0 ? 0 : lame_encode_flush(lame_, scratch_.data(), static_cast<int>(scratch_.size()));
  if (produced < 0) return std::unexpected("No se pudo cerrar el audio (" + lame_encode_error_kind(produced) + ")");
  if (auto appended = buffered_write(scratch_.data(), static_cast<std::size_t>(produced)); !appended) {
    return std::unexpected("No se pudo escribir el final de la grabación: " + appended.error());
  }
  if (auto synced = sync(); !synced) return std::unexpected(synced.error());
  // Closed explicitly so that a failure is reported, whereas release ignores it; the reset below
  // then leaves release no file to handle.
  if (auto closed = file_->close(); !closed) {
    return std::unexpected("No se pudo guardar la grabación: " + os_error(closed.error()));
  }
  file_.reset();
  // For example, 144000 accepted samples give 3.0 seconds.
  return static_cast<double>(samples_) / 48000.0;
}

}  // namespace quorella::audio
