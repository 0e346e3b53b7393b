// The loopback stream: a record stream on the monitor source of the default sink.
#include <fmt/format.h>

#include "src/audio/pulse/pulse_audio.h"
#include "src/audio/pulse/pulse_client.h"

namespace vorn::audio {
namespace {

// Long enough for a busy server, short enough to answer well inside the start
// command's own wait for the capture thread.
constexpr std::chrono::milliseconds kStepTimeout{3000};
constexpr size_t kBytesPerSample = 4;  // 32-bit float

// What the sink callback leaves for find_default_output. An unset monitor with error still PA_OK
// means the answer named no monitor source.
struct SinkLookup {
  std::optional<std::string> monitor;
  int error = PA_OK;
};

// Written by the cork callback; success stays false unless the server confirms the change.
struct CorkResult {
  bool done = false;
  bool success = false;
};

// The calls build on one another: find_default_output sets the monitor_ name that initialize
// connects to, and start and next_packet need the stream that initialize leaves ready. A packet
// points into PulseAudio's own buffer, so its data is valid only until release_packet drops the
// block; release each packet before asking for the next.
class PulseLoopbackStream final : public LoopbackStream {
 public:
  explicit PulseLoopbackStream(std::unique_ptr<pulse::Client> client) : client_(std::move(client)) {}

  // Runs before client_ is destroyed, so the context is still alive while the stream is
  // disconnected. A block still peeked is dropped first.
  ~PulseLoopbackStream() override {
    if (stream_ == nullptr) return;
    if (peeked_) pa_stream_drop(stream_);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Status find_default_output() override {
    auto info = client_->server_info(kStepTimeout);
    if (!info) return fail(info.error());
    if (!info->default_sink) return fail(pulse::error_text(PA_ERR_NOENTITY));
    SinkLookup lookup;
    // PulseAudio calls this for the sink found and again with a null sink at the end of the list;
    // a negative eol reports failure. The name is copied, as the info lasts only for the call.
    auto on_sink = [](pa_context* context, const pa_sink_info* sink, int eol, void* userdata) {
      auto* out = static_cast<SinkLookup*>(userdata);
      if (eol < 0) out->error = pa_context_errno(context);
      if (sink != nullptr && sink->monitor_source_name != nullptr) out->monitor = sink->monitor_source_name;
    };
    auto done = client_->finish(
        pa_context_get_sink_info_by_name(client_->context(), info->default_sink->c_str(), on_sink, &lookup),
        kStepTimeout);
    if (!done) return done;
    // The operation counts as done even when the lookup failed, so the result itself has to be
    // checked.
    if (!lookup.monitor) return fail(pulse::error_text(lookup.error == PA_OK ? PA_ERR_NOENTITY : lookup.error));
    monitor_ = *lookup.monitor;
    return ok();
  }

  Status initialize(const StreamFormat& format) override {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.sample_rate, static_cast<uint8_t>(format.channels)};
    // Two channels give 2 * 4 = 8 bytes a frame; with 480-frame blocks the fragsize below becomes
    // 3840 bytes.
    frame_bytes_ = format.channels * kBytesPerSample;
    pa_channel_map map;
    if (pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr ||
        !pa_sample_spec_valid(&spec)) {
      return fail(pulse::error_text(PA_ERR_INVALID));
    }
    stream_ = pa_stream_new(client_->context(), "system audio", &spec, &map);
    if (stream_ == nullptr) return fail(client_->last_error());
    pa_buffer_attr attributes{};
    // The maximum value leaves the buffer's upper limit to the server.
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(format.block_frames * frame_bytes_);
    // Corked until start(). Never moved to another source: when the output device
    // goes away the stream must end rather than quietly capture something else,
    // such as a microphone.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, monitor_.c_str(), &attributes, flags) < 0) {
      return fail(client_->last_error());
    }
    auto settled = client_->await_stream(stream_, kStepTimeout);
    if (!settled) return settled;
    // await_stream also succeeds for a stream that failed, so its state decides here.
    if (!stream_good()) return fail(client_->last_error());
    return ok();
  }

  Status start() override { return cork(false); }
  Status stop() override { return cork(true); }

  // A bad stream counts as ready, so that the caller goes on to next_packet and gets the error
  // there. Only one loop turn is made: an unrelated event or a wakeup can bring kTimedOut before
  // the timeout has passed.
  Result<WaitStatus> wait(std::chrono::milliseconds timeout) override {
    if (!stream_good() || pa_stream_readable_size(stream_) > 0) return WaitStatus::kReady;
    if (auto turned = client_->iterate(timeout); !turned) return fail(turned.error());
    if (!stream_good() || pa_stream_readable_size(stream_) > 0) return WaitStatus::kReady;
    return WaitStatus::kTimedOut;
  }

  Result<std::optional<Packet>> next_packet() override {
    if (!stream_good()) return fail(client_->last_error());
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail(client_->last_error());
    // Nothing is buffered, and PulseAudio wants no drop after an empty peek, so peeked_ stays
    // false.
    if (bytes == 0) return std::optional<Packet>();
    // Set before the size check, so that a refused block is still dropped by release_packet or the
    // destructor.
    peeked_ = true;
    if (bytes % frame_bytes_ != 0) {
      return fail(fmt::format("the server delivered {} bytes, not whole {}-byte frames", bytes, frame_bytes_));
    }
    // A hole (no data pointer) is a span the server has nothing for: silence.
    return std::optional<Packet>(Packet{data, bytes / frame_bytes_, data == nullptr});
  }

  Status release_packet() override {
    if (!peeked_) return ok();
    // Cleared before the drop, so a failed drop is not repeated by the destructor.
    peeked_ = false;
    if (pa_stream_drop(stream_) < 0) return fail(client_->last_error());
    return ok();
  }

 private:
  bool stream_good() const {
    return client_->good() && stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  Status cork(bool paused) {
    if (!stream_good()) return fail(client_->last_error());
    CorkResult result;
    auto on_done = [](pa_stream*, int success, void* userdata) {
      auto* out = static_cast<CorkResult*>(userdata);
      out->done = true;
      out->success = success != 0;
    };
    auto done = client_->finish(pa_stream_cork(stream_, paused ? 1 : 0, on_done, &result), kStepTimeout);
    if (!done) return done;
    if (!result.success) return fail(client_->last_error());
    return ok();
  }

  std::unique_ptr<pulse::Client> client_;
  std::string monitor_;
  pa_stream* stream_ = nullptr;
  size_t frame_bytes_ = 8;
  bool peeked_ = false;  // a peeked block awaits its drop
};

class PulseLoopbackSource final : public LoopbackSource {
 public:
  explicit PulseLoopbackSource(std::string client_name) : client_name_(std::move(client_name)) {}

  Result<std::unique_ptr<LoopbackStream>> connect() override {
    auto client = pulse::Client::connect(client_name_, kStepTimeout);
    if (!client) return fail(client.error());
    return std::unique_ptr<LoopbackStream>(new PulseLoopbackStream(std::move(*client)));
  }

 private:
  const std::string client_name_;
};

}  // namespace

std::shared_ptr<LoopbackSource> make_pulse_loopback_source(std::string client_name) {
  return std::make_shared<PulseLoopbackSource>(std::move(client_name));
}

}  // namespace vorn::audio
