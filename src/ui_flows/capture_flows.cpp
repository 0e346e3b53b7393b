/*
 * Starts sound capture from the user's settings, reports its progress to the recorder window, and
 * can keep held sound as a draft. connect_recording_capture installs the callbacks through which a
 * capture begun by begin_recording_capture delivers samples, server changes and start failures.
 * keep_sound_no_page_took bypasses the window: it takes the held sound from the same capture
 * object, encodes it as MP3 and appends it to the store's drafts. The callbacks refer to `app`,
 * which must outlive their use.
 */
#include "src/ui_flows/capture_flows.h"

#include <fmt/format.h>

#include "config/windows.h"
#include "src/core/log.h"
#include "src/core/settings_store.h"
#include "src/core/text.h"
#include "src/core/time.h"
#include "src/mic_capture/mp3_encoder.h"
#include "src/mic_capture/recording_capture.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/draft.h"
#include "src/vault/recording_store.h"

namespace vorn::ui_flows {

namespace {

// The samples as Base64 of mono signed 16-bit little-endian PCM.
std::string pcm_text(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The unsigned copy keeps the bit pattern, so the shift brings in no sign bits: -2 is 0xFFFE
    // and is written as FE FF, low byte first.
    auto sample = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(sample & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
  }
  return base64_encode(std::span<const uint8_t>(bytes));
}

// Called on a capture thread: the notifier is the UI thread's.
void notify(host::App& app, std::string title, std::string body) {
  // The texts are moved into the closure because it may run after this call has returned.
  app.run_on_ui([&app, title = std::move(title), body = std::move(body)] {
    host::Notification shown{.title = title, .body = body, .on_failure = {}};
    // A notification that cannot be sent is only logged; the capture thread never hears of it.
    if (auto sent = app.notifier().notify(shown); !sent)
      log_line(fmt::format("recorder: notification: {}", sent.error()));
  });
}

// One decimal: 1500 ms gives "1.5 s", and 40 ms gives "0.0 s".
std::string seconds_text(int64_t ms) { return fmt::format("{:.1f} s", double(ms) / 1000.0); }

}  // namespace

mic_capture::Sources wanted_sources(host::App& app) {
  // The settings are read anew on each call, so a changed switch counts from the next start.
  auto wanted = [&app](const char* key) { return switched_on(app.stores(), "settings.json", key); };
  return {.microphone = wanted("recordMicEnabled"), .system = wanted("recordSystemAudioEnabled")};
}

void begin_recording_capture(host::App& app, const Services& services) {
  mic_capture::Sources sources = wanted_sources(app);
  // With both sources switched off nothing starts, and the caller gets no error or notification.
  if (!sources.microphone && !sources.system) return;
  services.recording_capture->start(sources);
}

void connect_recording_capture(host::App& app, const Services& services) {
  mic_capture::RecordingCapture::Listener listener;
  listener.audio = [&app](mic_capture::Source source, uint64_t at, const std::vector<int16_t>& samples) {
    json::Value payload = json::Value::object();
    payload["source"] = source == mic_capture::Source::kMicrophone ? "microphone" : "system";
    payload["at"] = at;
    // JSON has no binary type, so the samples travel as Base64 text.
    payload["pcm"] = pcm_text(samples);
    app.emit_to(kRecorderWindow.label, kCaptureAudioEvent, std::move(payload));
  };
  listener.server = [&app](mic_capture::ServerChange change, int64_t missed_ms) {
    json::Value payload = json::Value::object();
    payload["connected"] = change != mic_capture::ServerChange::kLost;
    app.emit_to(kRecorderWindow.label, kCaptureServerEvent, std::move(payload));
    // A loss is told to the page alone. The user is notified at a later change, which brings the
    // length of the gap.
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

// Gives titles such as "Mon Jan 5 @ 9:05AM", or "1PM" for the time at exactly 13:00. The names
// come from fixed tables, so the title stays English in any locale.
std::string default_recording_title(std::chrono::system_clock::time_point start) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
  // localtime_r fills the caller's own struct, where localtime would share one between threads.
  std::tm local{};
  localtime_r(&seconds, &local);
  // Hours 0 and 12 both have remainder 0 and are shown as 12, so 00:30 is "12:30AM"; 15 becomes 3.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  const char* suffix = local.tm_hour < 12 ? "AM" : "PM";
  std::string time =
      local.tm_min == 0 ? fmt::format("{}{}", hour12, suffix) : fmt::format("{}:{:02}{}", hour12, local.tm_min, suffix);
  return fmt::format("{} {} {} @ {}", kWeekdays[local.tm_wday], kMonths[local.tm_mon], local.tm_mday, time);
}

// No held sound counts as success. A failure to encode, to find the data root or to append is
// returned, and no draft is reported as kept.
Status keep_sound_no_page_took(const Services& services, const std::string& backend, std::optional<uint64_t> capture) {
  std::optional<mic_capture::HeldSound> held = services.recording_capture->held_sound(capture);
  if (!held) return ok();
  // The page's channels: the microphone left and the system sound right, or the one there is.
  const bool both = !held->microphone.empty() && !held->system.empty();
  // With one source alone, `left` is whichever has samples and the right channel is passed empty.
  // These are references into `held`, which must stay unchanged until the encoding is done.
  const std::vector<int16_t>& left = held->microphone.empty() ? held->system : held->microphone;
  const std::vector<int16_t> none;
  auto mp3 = mic_capture::encode_recording_mp3(left, both ? held->system : none);
  if (!mp3) return fail(mp3.error());
  auto root = services.store->data_root_dir();
  if (!root) return fail(root.error());
  // `started_at_ms` is read as milliseconds since the Unix epoch. The record's times are written
  // from it in UTC, while the title shows the same moment in local time.
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(held->started_at_ms));
  storage::DraftRecord record;
  record.started_at = rfc3339_utc_millis(start);
  record.recording_started_at = record.started_at;
  record.title = default_recording_title(start);
  record.backend = backend;
  record.duration_seconds = held->frames / mic_capture::kTimelineRate;
  // The meeting is the one active at the time of this call, not one stored with the held sound.
  record.meeting_id = services.recording->active_meeting_id();
  auto kept = services.store->drafts().append(*root, record, 0, *mp3);
  if (!kept) return fail(kept.error());
  // Logged only after the append has succeeded, so the line stands for a draft that was really
  // kept.
  log_line(
      fmt::format("recorder: the recorder's page never came up; the {:.1f} s it would have recorded are kept "
                  "as a draft",
                  double(held->frames) / mic_capture::kTimelineRate));
  return ok();
}

}  // namespace vorn::ui_flows
