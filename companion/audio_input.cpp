#include "companion/audio_input.h"

#include <fcntl.h>
#include <mpg123.h>
#include <soxr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

namespace morva {

namespace {

using Handle = std::unique_ptr<mpg123_handle, decltype(&mpg123_delete)>;
using Resampler = std::unique_ptr<soxr, decltype(&soxr_delete)>;

constexpr size_t kBlockBytes = 64 * 1024;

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

// What the decoder gave for one read: its samples at `rate`, and what mpg123_read returned.
struct Decoded {
  std::vector<float> samples;
  long rate = 0;  // 0 until the decoder knows it
  int rc = MPG123_OK;
  std::string error;  // the decoder's reason, when rc is a failure
};

}  // namespace

struct AudioReader::State {
  // Declared before the decoder, so the decoder is gone before the file is closed.
  struct File {
    int fd = -1;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file;
  std::filesystem::path path;
  Handle decoder{nullptr, &mpg123_delete};
  Resampler resampler{nullptr, &soxr_delete};
  long rate = 0;
  size_t decoded = 0;  // samples the decoder gave
  bool done = false;

  // The decoder runs on a thread of its own, a few blocks ahead of the resampler (the
  // caller's thread): decoding is most of the reading, and the windows wait for the reading.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Decoded> ready;              // guarded by mutex
  std::vector<std::vector<float>> spare;  // guarded by mutex: blocks resampled, to fill again
  std::jthread decoding;                  // last: stopped and joined before the rest goes

  static constexpr size_t kAhead = 8;  // blocks decoded ahead: about 3 s of audio

  void decode(const std::stop_token& stop) {
    long known = 0;
    for (;;) {
      Decoded d;
      {
        std::lock_guard lock(mutex);
        if (!spare.empty()) {
          d.samples = std::move(spare.back());
          spare.pop_back();
        }
      }
      // Decoded straight into the block's samples (floats: the only format asked for).
      d.samples.resize(kBlockBytes / sizeof(float));
      size_t got = 0;
      d.rc = mpg123_read(decoder.get(), reinterpret_cast<unsigned char*>(d.samples.data()), kBlockBytes, &got);
      if (d.rc == MPG123_NEW_FORMAT || (known == 0 && got > 0)) {
        int channels = 0, encoding = 0;
        mpg123_getformat(decoder.get(), &known, &channels, &encoding);
      }
      d.rate = known;
      d.samples.resize(got / sizeof(float));
      const bool last = d.rc != MPG123_OK && d.rc != MPG123_NEW_FORMAT;
      if (last && d.rc != MPG123_DONE) d.error = mpg123_strerror(decoder.get());
      std::unique_lock lock(mutex);
      if (!changed.wait(lock, stop, [&] { return ready.size() < kAhead; })) return;
      ready.push_back(std::move(d));
      changed.notify_all();
      if (last) return;
    }
  }

  // The next block the decoder gave (its last one ends the file or says why not).
  Decoded next() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !ready.empty(); });
    Decoded d = std::move(ready.front());
    ready.pop_front();
    changed.notify_all();
    return d;
  }
  void give_back(std::vector<float> samples) {
    std::lock_guard lock(mutex);
    spare.push_back(std::move(samples));
  }

  // The decoder's rate is known (its first block, or a new one mid-file): a resampler from
  // it, after what the last one holds has come out into `out`.
  std::expected<void, std::string> follow_rate(long now, std::vector<float>& out) {
    if (resampler && now == rate) return {};
    if (resampler) {
      if (auto drained = resample(resampler.get(), nullptr, 0, out); !drained)
        return std::unexpected(decode_error(path, drained.error()));
    }
    rate = now;
    soxr_error_t e = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    resampler.reset(soxr_create(static_cast<double>(rate), kModelRate, 1, &e, &io, &q, nullptr));
    if (!resampler) return std::unexpected(decode_error(path, std::string("resampler: ") + (e ? e : "?")));
    return {};
  }
};

AudioReader::AudioReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioReader::~AudioReader() = default;

std::expected<std::unique_ptr<AudioReader>, std::string> AudioReader::open(const std::filesystem::path& path) {
  auto s = std::make_unique<State>();
  s->path = path;
  s->file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->file.fd < 0) return std::unexpected("cannot read audio " + path.string() + ": " + std::strerror(errno));
  int err = MPG123_OK;
  s->decoder.reset(mpg123_new(nullptr, &err));
  if (!s->decoder) return std::unexpected(decode_error(path, mpg123_plain_strerror(err)));
  mpg123_handle* h = s->decoder.get();
  // Quiet: the decoder's own complaints about a damaged frame would end up in the message
  // the user reads. Mono mix: both channels of the recorder's stereo files count alike.
  mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_MONO_MIX | MPG123_GAPLESS, 0);
  mpg123_format_none(h);
  const long* rates = nullptr;
  size_t n_rates = 0;
  mpg123_rates(&rates, &n_rates);
  for (size_t i = 0; i < n_rates; ++i) mpg123_format(h, rates[i], MPG123_MONO, MPG123_ENC_FLOAT_32);
  if (mpg123_open_fd(h, s->file.fd) != MPG123_OK) return std::unexpected(decode_error(path, mpg123_strerror(h)));
  State& state = *s;
  state.decoding = std::jthread([&state](const std::stop_token& stop) { state.decode(stop); });
  return std::unique_ptr<AudioReader>(new AudioReader(std::move(s)));
}

std::expected<bool, std::string> AudioReader::read(std::vector<float>& out) {
  State& s = *state_;
  if (s.done) return false;
  Decoded d = s.next();
  const size_t got = d.samples.size();
  if (d.rc == MPG123_NEW_FORMAT || (!s.resampler && got > 0)) {
    if (auto followed = s.follow_rate(d.rate, out); !followed) return std::unexpected(followed.error());
  }
  if (got > 0) {
    s.decoded += got;
    auto step = resample(s.resampler.get(), d.samples.data(), got, out);
    if (!step) return std::unexpected(decode_error(s.path, step.error()));
  }
  const int rc = d.rc;
  s.give_back(std::move(d.samples));
  if (rc != MPG123_DONE && rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
    s.done = true;
    return std::unexpected(decode_error(s.path, d.error));
  }
  if (rc != MPG123_DONE) return true;
  s.done = true;
  if (s.decoded == 0) return std::unexpected(decode_error(s.path, "no MPEG audio frames in the file"));
  if (auto drained = resample(s.resampler.get(), nullptr, 0, out); !drained)
    return std::unexpected(decode_error(s.path, drained.error()));
  return false;
}

}  // namespace morva
