#include "src/ui_flows/recorder_drafts.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/draft_recovery.h"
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
