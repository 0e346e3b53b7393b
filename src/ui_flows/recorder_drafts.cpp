/*
 * Decides what becomes of the audio a recorder page handed over once that page is gone. If the
 * page is lost while a recording is active and has open drafts, they stay in the store, where
 * take_lost_recording can join them for the page that continues; otherwise they are kept as
 * recordings of their own on a blocking worker. Code that expects a finalize polls through
 * wait_for_drafts instead. The store's open drafts are the state these paths share.
 */
#include "src/ui_flows/recorder_drafts.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/time.h"
#include "src/mic_capture/recording_capture.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/append.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/draft_recovery.h"
#include "src/vault/recording_store.h"

namespace vorn::ui_flows {

namespace asio = boost::asio;

asio::awaitable<DraftWait> wait_for_drafts(host::App& app, std::function<bool()> settled, std::function<bool()> waiting,
                                           std::chrono::milliseconds bound) {
  // The page answers in its own time; a short poll costs nothing beside the finalize's work.
  Clock& clock = app.clock();
  // A steady clock keeps a change of the system time from stretching or cutting the wait.
  const Clock::SteadyTime deadline = clock.steady_now() + bound;
  for (;;) {
    // The order matters: a commit that lands during the last sleep, or just as the window goes,
    // still counts as settled. Even with a bound of zero, both conditions are looked at once.
    if (settled()) co_return DraftWait::kSettled;
    if (!waiting()) co_return DraftWait::kGivenUp;
    if (clock.steady_now() >= deadline) co_return DraftWait::kTimedOut;
    const Clock::Duration poll = std::chrono::milliseconds(50);
    co_await clock.sleep_for(poll);
  }
}

void keep_drafts_of_ended_recorder(host::App& app, const SharedRef<vault::RecordingStore>& store) {
  if (store->drafts().open_count() == 0) return;
  // The closure copies the shared reference, so the store lives until the worker is done.
  asio::post(app.runtime().blocking_executor(), [store] { (void)transcribe::keep_drafts_of_lost_page(*store); });
}

void on_recorder_page_lost(host::App& app, const Services& services) {
  // The capture goes on: the page loaded again is fed from the last sound the lost one handed over.
  services.recording_capture->detach();
  release_capture_of_ended_recorder(app, services.system_audio);
  // Both conditions are needed: an active recording without a draft yet has nothing to continue
  // from, and falls through to a call that then returns at once.
  if (services.recording->is_active() && services.store->drafts().open_count() > 0) {
    log_line("recorder: the recorder's page was lost while recording; the page in its place continues the recording");
    return;
  }
  keep_drafts_of_ended_recorder(app, services.store);
}

// Joins the open drafts into one record and one run of audio, or returns nothing when there are
// none or they cannot be continued. On success the drafts are left open here; the result is a copy
// of their audio.
std::optional<LostRecording> take_lost_recording(vault::RecordingStore& store,
                                                 std::chrono::system_clock::time_point now) {
  std::vector<std::pair<std::filesystem::path, storage::DraftRecord>> drafts = store.drafts().open_drafts();
  if (drafts.empty()) return std::nullopt;
  // Captures of one recording, each a second or more after the one before: their starts order them.
  std::sort(drafts.begin(), drafts.end(), [](const auto& a, const auto& b) {
    return parse_rfc3339(a.second.started_at) < parse_rfc3339(b.second.started_at);
  });
  const storage::DraftRecord& last = drafts.back().second;
  auto last_start = parse_rfc3339(last.started_at);
  const bool one_recording = std::all_of(drafts.begin(), drafts.end(), [&](const auto& draft) {
    return draft.second.recording_started_at == last.recording_started_at;
  });
  // The window counts from the end of the last draft: one begun at 10:00:00 that holds 90 s ends
  // at 10:01:30. A start that cannot be parsed counts as too late.
  const bool near = last_start && now - (*last_start + std::chrono::seconds(last.duration_seconds)) <=
                                      std::chrono::seconds(storage::kAppendWindowSeconds);
  // Keeps the drafts on the calling thread, not on a posted worker, and returns the empty result
  // so that each refusal is a single return.
  auto keep_apart = [&store](std::string_view why) -> std::optional<LostRecording> {
    log_line(fmt::format("recorder: the lost page's recording is kept as one of its own: {}", why));
    (void)transcribe::keep_drafts_of_lost_page(store);
    return std::nullopt;
  };
  if (!one_recording) return keep_apart("its drafts are of more than one recording");
  if (!near) return keep_apart("the page in its place came too late to continue it");
  LostRecording lost;
  lost.record = drafts.front().second;
  // The first draft's record is the template, but the loop adds its duration again: drafts of 60 s
  // and 30 s must give 90 s, not 150 s.
  lost.record.duration_seconds = 0;
  for (const auto& [audio, record] : drafts) {
    // On a disk without room the last pieces wait in memory (and the file may not be made yet).
    const std::vector<uint8_t> held = store.drafts().held_audio(audio);
    auto bytes = storage::read_draft_file(audio, storage::kMaxDraftBytes);
    if (!bytes && held.empty())
      return keep_apart(fmt::format("its draft {} cannot be read: {}", audio.filename().string(), bytes.error()));
    std::vector<uint8_t> whole = bytes ? std::move(*bytes) : std::vector<uint8_t>{};
    // The pieces in memory are the latest, so they follow the bytes of the file.
    whole.insert(whole.end(), held.begin(), held.end());
    // Trimmed draft by draft before joining, so that an incomplete frame at the end of one does
    // not end up in the middle of the whole.
    const std::vector<uint8_t> frames = storage::whole_frames(whole);
    lost.audio.insert(lost.audio.end(), frames.begin(), frames.end());
    lost.record.duration_seconds += record.duration_seconds;
  }
  log_line(fmt::format("recorder: the page in the lost one's place continues its recording of {} ({} bytes, {} s)",
                       lost.record.recording_started_at, lost.audio.size(), lost.record.duration_seconds));
  return lost;
}

void release_capture_of_ended_recorder(host::App& app, const SharedRef<system_audio::SystemAudioCapture>& capture) {
  asio::post(app.runtime().blocking_executor(), [capture] {
    if (!capture->running()) return;
    if (auto stopped = system_audio::stop_system_audio_capture(*capture); !stopped)
      log_line(fmt::format("system audio: {}", stopped.error()));
  });
}

}  // namespace vorn::ui_flows
