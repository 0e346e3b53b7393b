/*
 * Keeps the recorder window's visibility in step with the library window by polling. The spawn
 * function takes the starting visibility and launches a coroutine that sleeps, runs one check on
 * the UI thread and ends when that check finds the recorder window gone. The last value sent to
 * the page lives in the coroutine and is updated by each check, so the page hears about changes
 * alone.
 */
#include "src/recorder_pill/recorder_pill.h"

#include <chrono>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/host/ui_await.h"
#include "src/recording_state/recording_state.h"

namespace vorn::recorder_pill {

namespace {

constexpr std::chrono::milliseconds kWatchInterval{200};

}  // namespace

PhysicalPoint pill_position(const host::Monitor& monitor) {
  using host::scaled_pixels, host::wrap32;
  double s = monitor.scale_factor;
  int32_t w = scaled_pixels(kPillWidth, s), h = scaled_pixels(kPillHeight, s), m = scaled_pixels(kPillMargin, s);
  int32_t left = monitor.rect.x, top = monitor.rect.y;
  int32_t width = int32_t(monitor.rect.width), height = int32_t(monitor.rect.height);
  // The monitor's origin may be negative: with left -1920, width 1920, scale 1.5 and a pill 300
  // pixels wide, the margin is 24 and x is -324. Sums are taken in 64 bits so that they cannot
  // overflow before wrap32.
  int32_t x = wrap32(int64_t(left) + width - wrap32(int64_t(w) + m));
  int32_t y = wrap32(int64_t(top) + wrap32(int64_t(height) - h) / 2);
  return {x, y};
}

bool pill_should_show(host::App& app) {
  auto library = app.get_window(kLibraryWindow.label);
  if (!library) return true;
  return library->is_minimized().value_or(false);
}

void place_recorder_pill(host::App& app, host::Window& window) {
  auto monitor = app.primary_monitor();
  if (!monitor) return;
  PhysicalPoint at = pill_position(*monitor);
  // The host takes logical positions; the monitor's factor turns them back into these pixels.
  double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  (void)window.set_position({at.x / scale, at.y / scale});
}

bool check_recorder_pill(host::App& app, const recording_state::RecordingState* recording, bool& last_sent) {
  auto window = app.get_window(kRecorderWindow.label);
  if (!window) return false;
  bool confirmed = recording && recording->recording_confirmed();
  bool show = pill_should_show(app);
  if (show != last_sent) {
    app.emit_to(kRecorderWindow.label, kPillVisibleEvent, show);
    last_sent = show;
  }
  // An unanswerable query leaves the window as it is.
  bool visible = window->is_visible().value_or(show);
  // Compares with the window's real state, not with last_sent, so a hide held back until
  // confirmation is tried again on later checks although the event has already gone out.
  if (show && !visible) {
    place_recorder_pill(app, *window);
    (void)window->show();
  } else if (!show && visible && confirmed) {
    (void)window->hide();
  }
  return true;
}

void spawn_pill_watcher(host::App& app, std::shared_ptr<const recording_state::RecordingState> recording) {
  bool last_sent = pill_should_show(app);
  app.runtime().spawn(watch_recorder_pill(app, std::move(recording), last_sent), "recorder-pill");
}

boost::asio::awaitable<void> watch_recorder_pill(host::App& app,
                                                 std::shared_ptr<const recording_state::RecordingState> recording,
                                                 bool last_sent) {
  // The shared_ptr parameter stays in the coroutine frame, which keeps this raw pointer valid
  // across suspensions; app is held by reference and must outlive the task.
  const recording_state::RecordingState* state = recording.get();
  auto check = [&app, state, &last_sent] { return check_recorder_pill(app, state, last_sent); };
  for (;;) {
    co_await app.clock().sleep_for(kWatchInterval);
    bool alive = co_await host::on_ui(app, check);
    if (!alive) co_return;
  }
}

}  // namespace vorn::recorder_pill
