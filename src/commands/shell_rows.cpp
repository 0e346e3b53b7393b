// The rows of the application shell: the window openers, the start flows and the
// platform's fixed replies.
#include "src/commands/platform_commands.h"
#include "src/commands/rows.h"
#include "src/host/ui_await.h"
#include "src/mic_capture/mic_capture.h"
#include "src/ui_flows/start_flows.h"
#include "src/ui_flows/windows.h"

namespace vorn::commands::rows {

namespace {

// An absent id stays empty and is passed on that way, so the flow, not the row, decides what a
// missing default means.
struct MeetingPickerArgs {
  std::optional<int64_t> default_meeting_id;
  static constexpr auto keys() { return std::tuple{key("defaultMeetingId", &MeetingPickerArgs::default_meeting_id)}; }
};
// Every member is optional, so a call that names none of the keys still reaches the flow, with
// three empty values. An empty force_new stays distinct from false, because the row fills in no
// default.
struct StartRecordingArgs {
  std::optional<int64_t> meeting_id;
  std::optional<std::string> local_append_id;
  std::optional<bool> force_new;
  static constexpr auto keys() {
    return std::tuple{key("meetingId", &StartRecordingArgs::meeting_id),
                      key("localAppendId", &StartRecordingArgs::local_append_id),
                      key("forceNew", &StartRecordingArgs::force_new)};
  }
};
// The share row refuses every call with kNativeShareUnsupported, yet both keys are read before its
// body runs.
struct ShareTextArgs {
  std::string text;
  ShareAnchor anchor;
  static constexpr auto keys() {
    return std::tuple{key("text", &ShareTextArgs::text), key("anchor", &ShareTextArgs::anchor)};
  }
};

// An opener of ui_flows/windows.h as a task body: it runs on the UI thread and the task awaits it.
template <Status (*Opener)(host::App&)>
awaitable<R> open_window(Call& c, NoArgs&) {
  host::App& app = c.app();
  // Named before the await, as rows.h asks of task bodies. The closure lives in the coroutine's
  // frame, so it and the reference it holds stay valid while the task is suspended.
  auto open = [&app] { return Opener(app); };
  Status opened = co_await host::on_ui(app, open);
  co_return answer_of(opened);
}

}  // namespace

// The five bodies that await an opener or a flow are task rows; the others compute their reply
// without awaiting and run at once on the UI thread. The opener is a template argument, so each of
// the three plain window rows gets its own instance of open_window and needs no lambda.
std::vector<CommandRow> shell_rows() {
  using enum ReplyKind;
  return {
      task_row<NoArgs>("create_onboarding_window", kNull, &open_window<ui_flows::open_onboarding_window>),
      task_row<NoArgs>("create_settings_window", kNull, &open_window<ui_flows::open_settings_window>),
      task_row<NoArgs>("create_library_window", kNull, &open_window<ui_flows::open_library_window>),
      task_row<MeetingPickerArgs>("open_meeting_picker", kNull,
                                  [](Call& c, MeetingPickerArgs& a) -> awaitable<R> {
                                    // The flow is handed the whole service structure, whereas the
                                    // plain openers above get only the app.
                                    Status opened = co_await ui_flows::open_meeting_picker_flow(c.app(), c.services(),
                                                                                                a.default_meeting_id);
                                    // Only the outcome goes back: on success the reply is null, so
                                    // the page learns nothing here about what was picked.
                                    co_return answer_of(opened);
                                  }),
      task_row<StartRecordingArgs>("start_recording_window", kNull,
                                   [](Call& c, StartRecordingArgs& a) -> awaitable<R> {
                                     // The append id is moved because the body owns its arguments
                                     // and does not read that key again. The other two optionals
                                     // hold plain numbers and flags, for which a move would be a
                                     // copy anyway.
                                     Status started = co_await ui_flows::start_recording_flow(
                                         c.app(), c.services(), a.meeting_id, std::move(a.local_append_id),
                                         a.force_new);
                                     co_return answer_of(started);
                                   }),
      at_once_row<NoArgs>("platform_capabilities", kJson,
                          [](Call&, NoArgs&) -> R { return Answer(platform_capabilities()); }),
      at_once_row<NoArgs>("auto_record_supported", kJson,
                          [](Call&, NoArgs&) -> R { return Answer(json::Value(true)); }),
      at_once_row<NoArgs>(
          "check_microphone_permission", kJson,
          [](Call&, NoArgs&) -> R { return Answer(json::Value(mic_capture::check_microphone_permission())); }),
      at_once_row<NoArgs>("check_screen_capture_permission", kJson,
                          [](Call&, NoArgs&) -> R { return Answer(json::Value(true)); }),
      at_once_row<NoArgs>("request_screen_capture_permission", kJson,
                          [](Call&, NoArgs&) -> R { return Answer(json::Value(true)); }),
      at_once_row<ShareTextArgs>("share_text_native", kNull,
                                 [](Call&, ShareTextArgs&) -> R { return fail(kNativeShareUnsupported); }),
      at_once_row<NoArgs>("start_microphone_capture", kNull,
                          [](Call&, NoArgs&) -> R { return answer_of(mic_capture::start_microphone_capture()); }),
      at_once_row<NoArgs>("stop_microphone_capture", kNull,
                          [](Call&, NoArgs&) -> R { return answer_of(mic_capture::stop_microphone_capture()); }),
  };
}

}  // namespace vorn::commands::rows
