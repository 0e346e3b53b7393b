#include "src/ui_flows/recording_at_quit.h"

#include <fmt/format.h>

#include "config/windows.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/mic_capture/recording_capture.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/draft.h"
#include "src/ui_flows/backend_choice.h"
#include "src/ui_flows/capture_flows.h"
#include "src/ui_flows/tray_actions.h"
#include "src/vault/recording_store.h"

namespace vorn::ui_flows {

namespace asio = boost::asio;

namespace {

// The drafts' pieces that wait in memory for room go to the disk as far as they fit.
asio::awaitable<void> write_held_drafts(host::App& app, const Services& services) {
  storage::DraftBook& drafts = services.store->drafts();
  auto root = services.store->data_root_dir();
  if (!root || drafts.room().held_bytes == 0) co_return;
  const uint64_t held = drafts.room().held_bytes;
  const bool all = co_await app.runtime().blocking([&drafts, &root] { return drafts.write_held(*root); });
  if (all)
    log_line(fmt::format("quit: the {} bytes of the recording held in memory are written to its draft", held));
  else
    log_line(fmt::format("quit: the disk is still full; {} of the {} bytes held in memory could not be written",
                         drafts.room().held_bytes, held));
}

asio::awaitable<void> stop_and_wait(host::App& app, const Services& services, std::chrono::milliseconds bound) {
  // The back end captures from the click: a recording is open from then, whether its page is up
  // (it reported its capture) or not (it is fed what was heard once it is, and saves it).
  const bool capturing = services.recording_capture->running();
  if ((!capturing && !services.recording->recording_confirmed()) || !app.get_window(kRecorderWindow.label)) co_return;
  storage::DraftBook& drafts = services.store->drafts();
  const uint64_t commits_before = drafts.commits();
  log_line("quit: a recording is open; stopping it before the quit");
  // Nothing after the quit's moment is the meeting's.
  services.recording_capture->stop();
  if (capturing && !services.recording_capture->page_attached()) {
    // No page to wait for: the back end keeps what it heard itself, at once (a logout gives the
    // program seconds, not the page's start).
    auto keep = [&services, backend = current_backend(app)] { return keep_sound_no_page_took(services, backend); };
    const Status kept = co_await app.runtime().blocking(std::move(keep));
    if (!kept) log_line(fmt::format("quit: what the recording heard before its page was up is lost: {}", kept.error()));
    co_return;
  }
  app.run_on_ui([&app] { app.emit(kTrayStopEvent, nullptr); });

  // A recorder window that went has nothing more to hand over.
  std::function<bool()> saved = [&drafts, commits_before] {
    return drafts.commits() != commits_before && drafts.open_count() == 0;
  };
  // A finalize that found no room holds the audio in memory: nothing more comes of waiting.
  const std::size_t held_before = drafts.held_finalize_count();
  std::function<bool()> window_open = [&app, &drafts, held_before] {
    return app.get_window(kRecorderWindow.label) != nullptr && drafts.held_finalize_count() <= held_before;
  };
  const DraftWait waited = co_await wait_for_drafts(app, saved, window_open, bound);
  if (waited == DraftWait::kTimedOut) {
    log_line(fmt::format("quit: the recording was not saved within {} s; its draft is kept for the next start",
                         bound.count() / 1000));
    co_return;
  }
  if (drafts.held_finalize_count() > held_before) {
    log_line("quit: the disk has no room for the recording; its draft keeps what fits for the next start");
    co_return;
  }
  log_line("quit: the open recording is saved");
}

}  // namespace

asio::awaitable<void> save_open_recording_before_quit(host::App& app, const Services& services,
                                                      std::chrono::milliseconds bound) {
  co_await stop_and_wait(app, services, bound);
  co_await write_held_drafts(app, services);
}

}  // namespace vorn::ui_flows
