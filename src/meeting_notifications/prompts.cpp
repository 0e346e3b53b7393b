/*
 * Builds, places, resizes and closes the small prompt windows, each found by the label of its
 * kind. The post_* functions hand the work to the UI thread, where the plain window functions must
 * run. Opening closes an old window of the same label, creates the new one from its options and
 * page address, then moves it to the corner of the primary monitor. The resolve functions send the
 * user's answer as an event and then queue the close.
 */
#include "src/meeting_notifications/prompts.h"

#include <utility>
#include <vector>

#include "src/core/log.h"
#include "src/net/url.h"

namespace vorn::meeting_notifications {

namespace {

// Without a primary monitor, or when the move fails, the window stays where the host put it; the
// prompt still counts as opened.
void place_prompt_window(host::App& app, host::Window& window) {
  auto monitor = app.primary_monitor();
  if (!monitor) return;
  PhysicalPoint at = prompt_position(*monitor);
  // The host takes logical positions; the monitor's factor turns them back into these pixels.
  double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  (void)window.set_position({at.x / scale, at.y / scale});
}

}  // namespace

// Pairs keep the order in which they are added: the meeting prompt with the title "Sync" ends in
// "?seconds=10&subtitle=Sync", the switch prompt without one in "?seconds=30&mode=switch".
std::string prompt_route(const PromptKind& kind, const std::optional<std::string>& subtitle) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"seconds", std::to_string(kind.seconds)}};
  if (kind.switch_mode) pairs.emplace_back("mode", "switch");
  if (subtitle && !subtitle->empty()) pairs.emplace_back("subtitle", *subtitle);
  return std::string(kind.window.route) + "?" + net::form_urlencode(pairs);
}

host::WindowOptions prompt_window_options(const PromptKind& kind, const std::optional<std::string>& subtitle) {
  host::WindowOptions o;
  o.label = kind.window.label;
  o.route = prompt_route(kind, subtitle);
  o.title = "";
  o.inner_size = host::LogicalSize{kind.window.width, kind.window.height};
  o.resizable = false;
  o.decorations = false;
  o.shadow = false;
  o.transparent = true;
  o.always_on_top = true;
  // Created without focus, so the prompt does not take the keyboard from the program the user is
  // working in.
  o.focused = false;
  o.skip_taskbar = true;
  o.visible = true;
  o.center = false;
  o.app_menu = false;
  return o;
}

PhysicalPoint prompt_position(const host::Monitor& monitor) {
  using host::scaled_pixels, host::wrap32;
  double s = monitor.scale_factor;
  int32_t w = scaled_pixels(kPromptWidth, s), m = scaled_pixels(kPromptMargin, s);
  // Summed in 64 bits, so the addition cannot overflow before wrap32 brings it back to 32. At
  // scale 1.5 the margin is 24 pixels: a monitor whose top is at -1080 puts the window at y =
  // -1056.
  int32_t x = wrap32(int64_t(monitor.rect.x) + int32_t(monitor.rect.width) - w - m);
  int32_t y = wrap32(int64_t(monitor.rect.y) + m);
  return {x, y};
}

Status open_prompt_window(host::App& app, const PromptKind& kind, const std::optional<std::string>& subtitle) {
  if (auto old = app.get_window(kind.window.label)) {
    (void)old->close();
    // The new window takes the same label: the old one must be gone first, whatever the
    // host does with a close request.
    if (app.get_window(kind.window.label)) (void)old->destroy();
  }
  auto built = app.create_window(prompt_window_options(kind, subtitle));
  // Failing to create the window is the only error reported; by then a previous prompt of this
  // kind has already been closed.
  if (!built) return fail(built.error());
  place_prompt_window(app, **built);
  return ok();
}

void close_prompt_window(host::App& app, const PromptKind& kind) {
  if (auto window = app.get_window(kind.window.label)) (void)window->close();
}

// Only the height changes between the two states; the width stays that of the prompt.
void resize_prompt_window(host::App& app, const PromptKind& kind, bool expanded) {
  if (auto window = app.get_window(kind.window.label))
    (void)window->set_size({kPromptWidth, expanded ? kPromptExpandedHeight : kPromptHeight});
}

// `app` and `kind` are captured by reference and used after this returns, so `kind` must be one of
// the lasting constants and not a temporary. The subtitle is moved into the closure and needs no
// such care.
void post_open_prompt(host::App& app, const PromptKind& kind, std::optional<std::string> subtitle) {
  app.run_on_ui([&app, &kind, subtitle = std::move(subtitle)] {
    // The caller has gone on by the time this runs, so a failure can only be logged, under the
    // prefix of its kind.
    if (auto opened = open_prompt_window(app, kind, subtitle); !opened) log_line(kind.open_failure + opened.error());
  });
}

void post_close_prompt(host::App& app, const PromptKind& kind) {
  app.run_on_ui([&app, &kind] { close_prompt_window(app, kind); });
}

void post_resize_prompt(host::App& app, const PromptKind& kind, bool expanded) {
  app.run_on_ui([&app, &kind, expanded] { resize_prompt_window(app, kind, expanded); });
}

void resolve_silence_prompt(host::App& app, bool stop) {
  // The event's name alone carries the answer; its payload is null.
  app.emit(stop ? kSilenceStopEvent : kSilenceKeepEvent, nullptr);
  post_close_prompt(app, kSilencePrompt);
}

void resolve_meeting_switch_prompt(host::App& app, bool switch_meeting) {
  app.emit(switch_meeting ? kMeetingSwitchEvent : kMeetingKeepEvent, nullptr);
  post_close_prompt(app, kMeetingSwitchPrompt);
}

}  // namespace vorn::meeting_notifications
