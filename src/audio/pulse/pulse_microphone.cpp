// The microphone stream: a record stream on the server's default source.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/audio/pulse/pulse_audio.h"
#include "src/audio/pulse/pulse_client.h"

namespace vorn::audio {
namespace {

constexpr std::chrono::milliseconds kStepTimeout{3000};
constexpr size_t kSampleBytes = sizeof(int16_t);
// Asked for in stereo, of which the left is kept, as the recorder page keeps the first channel of
// its capture: a device's two channels are not always in step, and the server's mix of them to
// mono cancels part of the sound (a 440 Hz tone two render quanta apart keeps a sixth of it).
constexpr uint8_t kChannels = 2;
constexpr size_t kFrameBytes = kChannels * kSampleBytes;

class PulseMicrophoneStream final : public MicrophoneStream {
 public:
  explicit PulseMicrophoneStream(std::unique_ptr<pulse::Client> client) : client_(std::move(client)) {}

  ~PulseMicrophoneStream() override {
    if (stream_ == nullptr) return;
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Status connect(const MicrophoneFormat& format) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, format.sample_rate, kChannels};
    pa_channel_map map;
    if (pa_channel_map_init_stereo(&map) == nullptr || !pa_sample_spec_valid(&spec)) {
      return fail(pulse::error_text(PA_ERR_INVALID));
    }
    stream_ = pa_stream_new(client_->context(), "microphone", &spec, &map);
    if (stream_ == nullptr) return fail(client_->last_error());
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(format.block_frames * kFrameBytes);
    // No device named: the default source, which is what the recorder page's capture opens too.
    if (pa_stream_connect_record(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
      return fail(client_->last_error());
    }
    auto settled = client_->await_stream(stream_, kStepTimeout);
    if (!settled) return settled;
    if (!good()) return fail(client_->last_error());
    return ok();
  }

  Status read(std::vector<int16_t>& out, std::chrono::milliseconds timeout) override {
    if (!good()) return fail(client_->last_error());
    if (pa_stream_readable_size(stream_) == 0) {
      if (auto turned = client_->iterate(timeout); !turned) return turned;
      if (!good()) return fail(client_->last_error());
    }
    if (auto taken = take_readable(out); !taken) return taken;
    // What the server sent while this thread did not run (a loaded machine) waits in the socket:
    // taken now, in this read, so that the samples come with their own age and a reader's stall
    // is not taken for a device that brought nothing.
    for (int turns = 0; turns < kDrainTurns; ++turns) {
      if (auto turned = client_->iterate(std::chrono::milliseconds(0)); !turned) return turned;
      if (!good()) return fail(client_->last_error());
      if (pa_stream_readable_size(stream_) == 0) break;
      if (auto taken = take_readable(out); !taken) return taken;
    }
    return ok();
  }

 private:
  // Enough turns for seconds of backlog in the server's fragments.
  static constexpr int kDrainTurns = 1000;

  // Appends what the stream holds now.
  Status take_readable(std::vector<int16_t>& out) {
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail(client_->last_error());
      if (bytes == 0) break;
      size_t frames = bytes / kFrameBytes;
      size_t at = out.size();
      out.resize(at + frames);
      // A hole (no data pointer) is a span the server has nothing for: silence.
      if (data == nullptr) {
        std::fill(out.begin() + long(at), out.end(), int16_t{0});
      } else {
        const auto* frame = static_cast<const uint8_t*>(data);
        for (size_t f = 0; f < frames; ++f) std::memcpy(&out[at + f], frame + f * kFrameBytes, kSampleBytes);
      }
      if (pa_stream_drop(stream_) < 0) return fail(client_->last_error());
    }
    return ok();
  }

  bool good() const { return client_->good() && stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY; }

  std::unique_ptr<pulse::Client> client_;
  pa_stream* stream_ = nullptr;
};

class PulseMicrophoneSource final : public MicrophoneSource {
 public:
  explicit PulseMicrophoneSource(std::string client_name) : client_name_(std::move(client_name)) {}

  Result<std::unique_ptr<MicrophoneStream>> open(const MicrophoneFormat& format) override {
    auto client = pulse::Client::connect(client_name_, kStepTimeout);
    if (!client) return fail(client.error());
    auto stream = std::make_unique<PulseMicrophoneStream>(std::move(*client));
    if (auto connected = stream->connect(format); !connected) return fail(connected.error());
    return std::unique_ptr<MicrophoneStream>(std::move(stream));
  }

 private:
  const std::string client_name_;
};

}  // namespace

std::shared_ptr<MicrophoneSource> make_pulse_microphone_source(std::string client_name) {
  return std::make_shared<PulseMicrophoneSource>(std::move(client_name));
}

}  // namespace vorn::audio
