/*
 * Serves the computer's own sound through the microphone interface. Opening connects, finds the
 * output, initialises and starts the loopback, and only then wraps it in a stream object. A read
 * waits for data, drains what is there through drain_packets and appends 16-bit samples to the
 * caller's vector.
 */
#include "src/system_audio/loopback_lead_in_source.h"

#include <fmt/format.h>

namespace vorn::system_audio {

namespace {

class LoopbackLeadInStream : public audio::MicrophoneStream {
 public:
  LoopbackLeadInStream(std::unique_ptr<audio::LoopbackStream> stream, size_t channels)
      : stream_(std::move(stream)), channels_(channels) {}
  // A destructor cannot report a failed stop, so the result is dropped. The object is built only
  // after a successful start.
  ~LoopbackLeadInStream() override { (void)stream_->stop(); }

  Status read(std::vector<int16_t>& out, std::chrono::milliseconds timeout) override {
    auto waited = stream_->wait(timeout);
    if (!waited) return fail("wait for the loopback failed");
    // A wait without data is not an error: out stays as it was.
    if (*waited == audio::WaitStatus::kTimedOut) return ok();
    const PcmSink sink = [&out](const std::vector<uint8_t>& pcm) {
      // Joins low byte and high byte, so 0x34, 0x12 become 0x1234.
      for (size_t at = 0; at + 1 < pcm.size(); at += 2)
        out.push_back(int16_t(uint16_t(pcm[at]) | uint16_t(pcm[at + 1]) << 8));
    };
    return drain_packets(*stream_, channels_, resampler_, sink);
  }

 private:
  std::unique_ptr<audio::LoopbackStream> stream_;
  const size_t channels_;
  // Kept for the life of the stream, so the read position carries over from one read to the next.
  LinearResampler resampler_;
};

}  // namespace

LoopbackLeadInSource::LoopbackLeadInSource(std::shared_ptr<audio::LoopbackSource> loopback, CaptureOptions options)
    : loopback_(std::move(loopback)), options_(options) {}

Result<std::unique_ptr<audio::MicrophoneStream>> LoopbackLeadInSource::open(const audio::MicrophoneFormat& format) {
  if (format.sample_rate != kStreamedSampleRate)
    return fail(fmt::format("the system sound is read at {} Hz, not {}", kStreamedSampleRate, format.sample_rate));
  auto stream = loopback_->connect();
  if (!stream) return fail(stream.error());
  if (auto found = (*stream)->find_default_output(); !found) return fail(found.error());
  if (auto initialized = (*stream)->initialize(options_.format); !initialized) return fail(initialized.error());
  if (auto started = (*stream)->start(); !started) return fail(started.error());
  return std::unique_ptr<audio::MicrophoneStream>(
      std::make_unique<LoopbackLeadInStream>(std::move(*stream), options_.format.channels));
}

}  // namespace vorn::system_audio
