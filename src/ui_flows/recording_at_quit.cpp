#include "src/ui_flows/recording_at_quit.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "config/windows.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/recording_state/recording_state.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/draft_recovery.h"
#include "src/ui_flows/tray_actions.h"
#include "src/vault/recording_store.h"

namespace vorn::ui_flows {

namespace asio = boost::asio;

asio::awaitable<DraftWait> wait_for_drafts(host::App& app, std::function<bool()> settled, std::function<bool()> waiting,
                                           std::chrono::milliseconds bound) {
  // The page answers in its own time; a short poll costs nothing beside the finalize's work.
  Clock& clock = app.clock();
  const Clock::SteadyTime deadline = clock.steady_now() + bound;
  for (;;) {
    if (settled()) co_return DraftWait::kSettled;
    if (!waiting()) co_return DraftWait::kGivenUp;
    if (clock.steady_now() >= deadline) co_return DraftWait::kTimedOut;
    const Clock::Duration poll = std::chrono::milliseconds(50);
    co_await clock.sleep_for(poll);
  }
}

asio::awaitable<void> save_open_recording_before_quit(host::App& app, const Services& services,
                                                      std::chrono::milliseconds bound) {
  // Until the page reports its capture running there is no audio to save.
  if (!services.recording->recording_confirmed() || !app.get_window(kRecorderWindow.label)) co_return;
  storage::DraftBook& drafts = services.store->drafts();
  const uint64_t commits_before = drafts.commits();
  log_line("quit: a recording is open; stopping it before the quit");
  app.run_on_ui([&app] { app.emit(kTrayStopEvent, nullptr); });

  // A recorder window that went has nothing more to hand over.
  std::function<bool()> saved = [&drafts, commits_before] {
    return drafts.commits() != commits_before && drafts.open_count() == 0;
  };
  std::function<bool()> window_open = [&app] { return app.get_window(kRecorderWindow.label) != nullptr; };
  const DraftWait waited = co_await wait_for_drafts(app, saved, window_open, bound);
  if (waited == DraftWait::kTimedOut) {
    log_line(fmt::format("quit: the recording was not saved within {} s; its draft is kept for the next start",
                         bound.count() / 1000));
    co_return;
  }
  log_line("quit: the open recording is saved");
}

void keep_drafts_of_ended_recorder(host::App& app, const SharedRef<vault::RecordingStore>& store) {
  if (store->drafts().open_count() == 0) return;
  asio::post(app.runtime().blocking_executor(), [store] { (void)transcribe::keep_drafts_of_lost_page(*store); });
}

void release_capture_of_ended_recorder(host::App& app, const SharedRef<system_audio::SystemAudioCapture>& capture) {
  asio::post(app.runtime().blocking_executor(), [capture] {
    if (!capture->running()) return;
    if (auto stopped = system_audio::stop_system_audio_capture(*capture); !stopped)
      log_line(fmt::format("system audio: {}", stopped.error()));
  });
}

}  // namespace vorn::ui_flows
