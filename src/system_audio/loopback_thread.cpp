/*
 * Runs a capture from start-up to end on one thread. The stream is opened and started, the outcome
 * goes to the waiting starter through the init channel, and the loop then waits, drains and emits
 * until a stop request or an error. A packet is mixed to mono, released, resampled and, if that
 * gives bytes, sent as base64 text. One resampler serves the whole capture, so packets join as one
 * continuous sound.
 */
#include "src/system_audio/loopback_thread.h"

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/text.h"

namespace vorn::system_audio {

namespace {

constexpr size_t kSampleBytes = sizeof(float);

// Opens, initialises and starts the stream: the start-up whose outcome the starter
// waits for.
Result<std::unique_ptr<audio::LoopbackStream>> open_stream(audio::LoopbackSource& source,
                                                           const CaptureOptions& options) {
  auto stream = source.connect();
  if (!stream) return fail(stream.error());
  if (auto found = (*stream)->find_default_output(); !found) {
    return fail(fmt::format("no default Windows output device: {}", found.error()));
  }
  if (auto initialized = (*stream)->initialize(options.format); !initialized) {
    return fail(fmt::format("initialize WASAPI loopback: {}", initialized.error()));
  }
  return stream;
}

Status run_capture(audio::LoopbackSource& source, const CaptureOptions& options, const EventSink& emit,
                   const StopReceiver& stop, InitSender& init) {
  auto stream = open_stream(source, options);
  if (!stream) return fail(stream.error());
  LinearResampler resampler;
  if (auto started = (*stream)->start(); !started) {
    return fail(fmt::format("start WASAPI loopback: {}", started.error()));
  }
  // The starter gave up waiting: it has already reported a time-out.
  if (!init.send(ok())) {
    (void)(*stream)->stop();
    return ok();
  }
  auto captured = loopback_capture_loop(**stream, options, emit, stop, resampler);
  auto stopped = (*stream)->stop();
  // An error from the loop outranks one from the stop, which is reported only when the capture
  // itself ended well.
  if (captured && !stopped) return fail(fmt::format("stop WASAPI loopback: {}", stopped.error()));
  return captured;
}

void emit_chunk(const EventSink& emit, const std::vector<uint8_t>& pcm) {
  try {
    emit(kSystemAudioEvent, json::Value(base64_encode(std::span<const uint8_t>(pcm))));
  } catch (const std::exception&) {
    // One lost chunk must not end the capture.
  }
}

}  // namespace

Result<std::vector<float>> packet_to_mono(const audio::Packet& packet, size_t channels) {
  if (packet.frames == 0) return std::vector<float>();
  // Silence still yields one zero per frame, so the resampler's position advances and the sound
  // after it keeps its place in time.
  if (packet.silent) return std::vector<float>(packet.frames, 0.0f);
  if (packet.data == nullptr) return fail("the sound server returned a null non-silent buffer");
  size_t bytes = 0;
  // With 1920 frames of 2 channels this is 1920 * 8 = 15360 bytes; a wrapped product would give
  // the span a wrong length.
  if (__builtin_mul_overflow(packet.frames, channels * kSampleBytes, &bytes)) {
    return fail("loopback packet size overflow");
  }
  return downmix_to_mono(std::span<const std::byte>(static_cast<const std::byte*>(packet.data), bytes), channels);
}

Status drain_packets(audio::LoopbackStream& stream, size_t channels, LinearResampler& resampler, const PcmSink& sink) {
  std::vector<uint8_t> pcm;
  while (true) {
    auto packet = stream.next_packet();
    if (!packet) return fail(fmt::format("read loopback packet: {}", packet.error()));
    if (!*packet) return ok();
    // The result holds its own samples, so it stays valid after the block is released; an error in
    // it is looked at only after the release.
    auto mono = packet_to_mono(**packet, channels);
    // Every block goes back to the server, also one that could not be read.
    if (auto released = stream.release_packet(); !released) {
      return fail(fmt::format("release loopback packet: {}", released.error()));
    }
    if (!mono) return fail(mono.error());
    // The buffer is reused for the next packet, so a sink that needs the bytes later must copy
    // them.
    pcm.clear();
    pcm.reserve(mono->size() * 2);
    resampler.process(*mono, pcm);
    if (!pcm.empty()) sink(pcm);
  }
}

Status loopback_capture_loop(audio::LoopbackStream& stream, const CaptureOptions& options, const EventSink& emit,
                             const StopReceiver& stop, LinearResampler& resampler) {
  const size_t channels = options.format.channels;
  const PcmSink sink = [&emit](const std::vector<uint8_t>& pcm) { emit_chunk(emit, pcm); };
  while (!stop.stop_requested()) {
    auto waited = stream.wait(options.packet_wait);
    if (!waited) return fail("wait for loopback packet failed");
    // A time-out leads back to the stop check, so with no sound arriving a stop is noticed within
    // about one packet_wait.
    if (*waited == audio::WaitStatus::kTimedOut) continue;
    if (auto drained = drain_packets(stream, channels, resampler, sink); !drained) return drained;
  }
  return ok();
}

void loopback_capture_thread(audio::LoopbackSource& source, const CaptureOptions& options, const EventSink& emit,
                             StopReceiver stop, InitSender init) {
  auto result = run_capture(source, options, emit, stop, init);
  if (result) return;
  // After a successful start the channel already holds an outcome and refuses this one, so a later
  // error reaches only the log; a start-up error is offered to the starter as well.
  init.send(fail(result.error()));
  log_line(fmt::format("windows system-audio capture stopped: {}", result.error()));
}

}  // namespace vorn::system_audio
