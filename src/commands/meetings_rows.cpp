// The rows of the meetings: the notification channel, the featured-meeting tracker and
// the three prompts.
#include "src/commands/rows.h"
#include "src/meeting_notifications/control.h"
#include "src/meeting_notifications/inbox.h"
#include "src/meeting_notifications/meeting_start.h"
#include "src/meeting_notifications/prompts.h"
#include "src/tray_meeting/tracker.h"

namespace vorn::commands::rows {

namespace {

// As in the other argument types here, keys() ties the name the page sends to the member it fills,
// so a member can be renamed freely but a key cannot without changing the page. Used by both rows
// that show a prompt.
struct SubtitleArgs {
  // An empty value is handed on to post_open_prompt as it is; the rows put no default text in its
  // place.
  std::optional<std::string> subtitle;
  static constexpr auto keys() { return std::tuple{key("subtitle", &SubtitleArgs::subtitle)}; }
};
struct StopArgs {
  bool stop = false;
  static constexpr auto keys() { return std::tuple{key("stop", &StopArgs::stop)}; }
};
struct SwitchArgs {
  // Named apart from its key because switch is a reserved word in C++; the page still sends
  // "switch".
  bool switch_to = false;
  static constexpr auto keys() { return std::tuple{key("switch", &SwitchArgs::switch_to)}; }
};
struct RecordArgs {
  bool record = false;
  static constexpr auto keys() { return std::tuple{key("record", &RecordArgs::record)}; }
};
// Shared by the three resize rows. It does not say which prompt is meant: the command's name
// decides that, through the constant its handler passes.
struct ExpandedArgs {
  bool expanded = false;
  static constexpr auto keys() { return std::tuple{key("expanded", &ExpandedArgs::expanded)}; }
};

}  // namespace

// Builds the table that ties command names to handlers. The lambdas capture nothing and reach the
// app and services through the Call, so the rows hold no state of their own. A handler for
// at_once_row returns its answer directly, while one for task_row is a coroutine and must use
// co_return.
std::vector<CommandRow> meetings_rows() {
  using enum ReplyKind;
  using namespace meeting_notifications;
  // The prompt commands only queue their window work on the UI thread and reply at once.
  return {
      task_row<NoArgs>("sync_meeting_notifications", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         // The null answer tells the page that the call was made; nothing that
                         // sync finds or fails at is passed back.
                         c.services().notifications->sync(c.app());
                         co_return null_answer();
                       }),
      task_row<NoArgs>("stop_meeting_notifications", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         c.services().notifications->stop();
                         co_return null_answer();
                       }),
      task_row<NoArgs>("sync_tray_meeting", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         // The tracker gets the runtime and its own service and not the whole app.
                         tray_meeting::sync_featured_meeting_tracker(c.app().runtime(), c.services().tray_meeting);
                         co_return null_answer();
                       }),
      at_once_row<SubtitleArgs>("show_silence_prompt", kNull,
                                [](Call& c, SubtitleArgs& a) -> R {
                                  // The arguments belong to this one call, so the subtitle can be
                                  // moved out. The reply may reach the page before the prompt is
                                  // on screen.
                                  post_open_prompt(c.app(), kSilencePrompt, std::move(a.subtitle));
                                  return null_answer();
                                }),
      at_once_row<NoArgs>("dismiss_silence_prompt", kNull,
                          [](Call& c, NoArgs&) -> R {
                            // Closes the prompt without passing on an answer; a choice by the user
                            // goes through resolve_silence_prompt.
                            post_close_prompt(c.app(), kSilencePrompt);
                            return null_answer();
                          }),
      at_once_row<StopArgs>("resolve_silence_prompt", kNull,
                            [](Call& c, StopArgs& a) -> R {
                              // Both answers take this path: false is passed on too and is not
                              // treated as a dismissal.
                              resolve_silence_prompt(c.app(), a.stop);
                              return null_answer();
                            }),
      at_once_row<SubtitleArgs>("show_meeting_switch_prompt", kNull,
                                [](Call& c, SubtitleArgs& a) -> R {
                                  post_open_prompt(c.app(), kMeetingSwitchPrompt, std::move(a.subtitle));
                                  return null_answer();
                                }),
      at_once_row<NoArgs>("dismiss_meeting_switch_prompt", kNull,
                          [](Call& c, NoArgs&) -> R {
                            post_close_prompt(c.app(), kMeetingSwitchPrompt);
                            return null_answer();
                          }),
      at_once_row<SwitchArgs>("resolve_meeting_switch_prompt", kNull,
                              [](Call& c, SwitchArgs& a) -> R {
                                // Like the silence prompt, a refusal is delivered as false, while
                                // the dismiss row delivers nothing.
                                resolve_meeting_switch_prompt(c.app(), a.switch_to);
                                return null_answer();
                              }),
      task_row<RecordArgs>("resolve_meeting_prompt", kNull,
                           [](Call& c, RecordArgs& a) -> awaitable<R> {
                             // An answer that no prompt waits for is dropped.
                             c.services().prompt_decision->deliver(a.record);
                             co_return null_answer();
                           }),
      task_row<ExpandedArgs>("resize_meeting_prompt", kNull,
                             [](Call& c, ExpandedArgs& a) -> awaitable<R> {
                               // The flag asks for a state, expanded or not, and is no toggle, so
                               // sending the same value twice asks for the same size.
                               post_resize_prompt(c.app(), kMeetingPrompt, a.expanded);
                               co_return null_answer();
                             }),
      task_row<ExpandedArgs>("resize_silence_prompt", kNull,
                             [](Call& c, ExpandedArgs& a) -> awaitable<R> {
                               post_resize_prompt(c.app(), kSilencePrompt, a.expanded);
                               co_return null_answer();
                             }),
      task_row<ExpandedArgs>("resize_meeting_switch_prompt", kNull,
                             [](Call& c, ExpandedArgs& a) -> awaitable<R> {
                               // The prompt constant must match the command's name, since the
                               // arguments would decode just as well for another prompt.
                               post_resize_prompt(c.app(), kMeetingSwitchPrompt, a.expanded);
                               co_return null_answer();
                             }),
      at_once_row<NoArgs>(
          "take_pending_meeting_prep", kJson,
          [](Call& c, NoArgs&) -> R { return Answer(optional_number(c.services().pending_prep->take())); }),
  };
}

}  // namespace vorn::commands::rows
