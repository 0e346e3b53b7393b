#include "companion/audio_input.h"

#include <fcntl.h>
#include <mpg123.h>
#include <soxr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace morva {

namespace {

using Handle = std::unique_ptr<mpg123_handle, decltype(&mpg123_delete)>;
using Resampler = std::unique_ptr<soxr, decltype(&soxr_delete)>;

std::string decode_error(const std::filesystem::path& path, std::string_view reason) {
  return "cannot decode audio " + path.string() + ": " + std::string(reason);
}

// Appends the resampler's output for `in` (nullptr, 0: the end of the input) to `out`.
std::expected<void, std::string> resample(soxr_t rs, const float* in, size_t frames, std::vector<float>& out) {
  float block[8192];
  const float* next = in;
  size_t left = frames;
  for (;;) {
    size_t used = 0, made = 0;
    if (soxr_error_t err = soxr_process(rs, next, left, &used, block, std::size(block), &made))
      return std::unexpected(std::string("resampler: ") + err);
    out.insert(out.end(), block, block + made);
    if (next) next += used;
    left -= used;
    // At the end the resampler is drained until it gives nothing more; before it, until
    // it took the whole block.
    if (in ? left == 0 && made < std::size(block) : made == 0) return {};
  }
}

}  // namespace

std::expected<Audio, std::string> read_audio(const std::filesystem::path& path) {
  // Declared before the decoder, so the decoder is gone before the file is closed.
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  const int fd = file.fd;
  if (fd < 0) return std::unexpected("cannot read audio " + path.string() + ": " + std::strerror(errno));
  int err = MPG123_OK;
  Handle h(mpg123_new(nullptr, &err), &mpg123_delete);
  if (!h) return std::unexpected(decode_error(path, mpg123_plain_strerror(err)));
  // Quiet: the decoder's own complaints about a damaged frame would end up in the message
  // the user reads. Mono mix: both channels of the recorder's stereo files count alike.
  mpg123_param(h.get(), MPG123_FLAGS, MPG123_QUIET | MPG123_MONO_MIX | MPG123_GAPLESS, 0);
  mpg123_format_none(h.get());
  const long* rates = nullptr;
  size_t n_rates = 0;
  mpg123_rates(&rates, &n_rates);
  for (size_t i = 0; i < n_rates; ++i) mpg123_format(h.get(), rates[i], MPG123_MONO, MPG123_ENC_FLOAT_32);
  if (mpg123_open_fd(h.get(), fd) != MPG123_OK) return std::unexpected(decode_error(path, mpg123_strerror(h.get())));
  Audio audio;
  Resampler rs(nullptr, &soxr_delete);
  long rate = 0;
  size_t decoded = 0;
  unsigned char buffer[64 * 1024];
  for (;;) {
    size_t got = 0;
    const int rc = mpg123_read(h.get(), buffer, sizeof buffer, &got);
    if (rc == MPG123_NEW_FORMAT || (!rs && got > 0)) {
      int channels = 0, encoding = 0;
      long new_rate = 0;
      mpg123_getformat(h.get(), &new_rate, &channels, &encoding);
      if (rs && new_rate != rate) {
        if (auto drained = resample(rs.get(), nullptr, 0, audio.samples); !drained)
          return std::unexpected(decode_error(path, drained.error()));
        rs.reset();
      }
      if (!rs) {
        rate = new_rate;
        soxr_error_t e = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        rs.reset(soxr_create(static_cast<double>(rate), kModelRate, 1, &e, &io, &q, nullptr));
        if (!rs) return std::unexpected(decode_error(path, std::string("resampler: ") + (e ? e : "?")));
        // The whole result is kept: room for it at once instead of doubling on the way,
        // which would hold twice a long recording for a moment.
        if (const off_t length = mpg123_length(h.get()); length > 0 && audio.samples.empty())
          audio.samples.reserve(static_cast<size_t>(length) * kModelRate / rate + kModelRate);
      }
    }
    if (got > 0) {
      decoded += got / sizeof(float);
      auto step = resample(rs.get(), reinterpret_cast<const float*>(buffer), got / sizeof(float), audio.samples);
      if (!step) return std::unexpected(decode_error(path, step.error()));
    }
    if (rc == MPG123_DONE) break;
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT)
      return std::unexpected(decode_error(path, mpg123_strerror(h.get())));
  }
  if (decoded == 0) return std::unexpected(decode_error(path, "no MPEG audio frames in the file"));
  if (auto drained = resample(rs.get(), nullptr, 0, audio.samples); !drained)
    return std::unexpected(decode_error(path, drained.error()));
  audio.samples.shrink_to_fit();
  return audio;
}

}  // namespace morva
