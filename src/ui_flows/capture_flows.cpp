#include "src/ui_flows/capture_flows.h"

#include <fmt/format.h>

#include "config/windows.h"
#include "src/core/log.h"
#include "src/core/settings_store.h"
#include "src/core/text.h"
#include "src/mic_capture/recording_capture.h"

namespace vorn::ui_flows {

namespace {

// The samples as Base64 of mono signed 16-bit little-endian PCM.
std::string pcm_text(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    auto sample = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(sample & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
  }
  return base64_encode(std::span<const uint8_t>(bytes));
}

// Called on a capture thread: the notifier is the UI thread's.
void notify(host::App& app, std::string title, std::string body) {
  app.run_on_ui([&app, title = std::move(title), body = std::move(body)] {
    host::Notification shown{.title = title, .body = body, .on_failure = {}};
    if (auto sent = app.notifier().notify(shown); !sent)
      log_line(fmt::format("recorder: notification: {}", sent.error()));
  });
}

std::string seconds_text(int64_t ms) { return fmt::format("{:.1f} s", double(ms) / 1000.0); }

}  // namespace

mic_capture::Sources wanted_sources(host::App& app) {
  auto wanted = [&app](const char* key) { return switched_on(app.stores(), "settings.json", key); };
  return {.microphone = wanted("recordMicEnabled"), .system = wanted("recordSystemAudioEnabled")};
}

void begin_recording_capture(host::App& app, const Services& services) {
  mic_capture::Sources sources = wanted_sources(app);
  if (!sources.microphone && !sources.system) return;
  services.recording_capture->start(sources);
}

void connect_recording_capture(host::App& app, const Services& services) {
  mic_capture::RecordingCapture::Listener listener;
  listener.audio = [&app](mic_capture::Source source, uint64_t at, const std::vector<int16_t>& samples) {
    json::Value payload = json::Value::object();
    payload["source"] = source == mic_capture::Source::kMicrophone ? "microphone" : "system";
    payload["at"] = at;
    payload["pcm"] = pcm_text(samples);
    app.emit_to(kRecorderWindow.label, kCaptureAudioEvent, std::move(payload));
  };
  listener.server = [&app](mic_capture::ServerChange change, int64_t missed_ms) {
    json::Value payload = json::Value::object();
    payload["connected"] = change != mic_capture::ServerChange::kLost;
    app.emit_to(kRecorderWindow.label, kCaptureServerEvent, std::move(payload));
    if (change == mic_capture::ServerChange::kLost) return;
    const std::string missed = seconds_text(missed_ms);
    std::string body =
        change == mic_capture::ServerChange::kBack
            ? fmt::format(
                  "The sound server stopped for {} during the recording. The recording went on; that time "
                  "is silent in it.",
                  missed)
            : fmt::format(
                  "The sound server stopped {} before the recording ended and did not come back; that time "
                  "is silent in it.",
                  missed);
    notify(app, "Sound was missed", std::move(body));
  };
  listener.start_failed = [&app](const std::string& error) {
    notify(app, "Recording could not start",
           fmt::format("{}. Is the sound server (PulseAudio or PipeWire) running?", error));
  };
  services.recording_capture->set_listener(std::move(listener));
}

}  // namespace vorn::ui_flows
