/*
 * Opens, resizes, closes and answers the prompt windows on a headless platform and looks at what
 * is left. A window is found by the label of its kind, so at most one of a kind is expected while
 * different kinds stand side by side. Closing and replacing are checked after `drain`, which lets
 * the platform's queued work run. Answers are read back from the recorded events.
 */
#include <gtest/gtest.h>

#include "src/meeting_notifications/prompts.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::meeting_notifications {
namespace {

class Prompts : public testing::ShellFixture {
 protected:
  std::vector<std::string> labels() { return app_->window_labels(); }
};

TEST_F(Prompts, OpenWithTheirAddressSettingsAndPlace) {
  // Set before opening, as the place is worked out from the monitor: 2400 - 483 - 20 = 1897 across
  // and 20 down, in physical pixels. The 386 by 84 checked below is the logical size, before the
  // scale of 1.25.
  platform_->set_primary_monitor({{0, 0, 2400, 1350}, 1.25});
  ASSERT_TRUE(open_prompt_window(*app_, kMeetingSwitchPrompt, "Weekly sync"));
  auto window = headless_window("meeting-switch-prompt");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->route(), "/meeting-prompt?seconds=30&mode=switch&subtitle=Weekly+sync");
  auto rect = window->outer_rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->x, 1897);
  EXPECT_EQ(rect->y, 20);
  host::Json d = describe("meeting-switch-prompt");
  EXPECT_EQ(d["width"], 386.0);
  EXPECT_EQ(d["height"], 84.0);
  EXPECT_EQ(d["focused"], false);
  EXPECT_EQ(d["visible"], true);
}

TEST_F(Prompts, ReplaceOnlyTheirOwnKindAndResizeAtTheBottom) {
  ASSERT_TRUE(open_prompt_window(*app_, kSilencePrompt, std::nullopt));
  ASSERT_TRUE(open_prompt_window(*app_, kMeetingPrompt, std::nullopt));
  ASSERT_TRUE(open_prompt_window(*app_, kSilencePrompt, "again"));
  // The replaced window may still be closing; counting labels before this could find two.
  platform_->drain();
  int silence = 0;
  for (auto& label : labels()) silence += label == "silence-prompt";
  EXPECT_EQ(silence, 1);
  EXPECT_EQ(headless_window("silence-prompt")->route(), "/silence-prompt?seconds=60&subtitle=again");
  EXPECT_TRUE(app_->get_window("meeting-prompt"));
  // Kept to show that the top edge stays put: growing from 84 to 102 moves the bottom edge down by
  // 18, and shrinking brings it back.
  double top = describe("silence-prompt")["y"];
  resize_prompt_window(*app_, kSilencePrompt, true);
  EXPECT_EQ(describe("silence-prompt")["height"], 102.0);
  resize_prompt_window(*app_, kSilencePrompt, false);
  EXPECT_EQ(describe("silence-prompt")["height"], 84.0);
  EXPECT_EQ(describe("silence-prompt")["y"], top);
  resize_prompt_window(*app_, kMeetingSwitchPrompt, true);  // none open: nothing
  close_prompt_window(*app_, kSilencePrompt);
  platform_->drain();
  EXPECT_FALSE(app_->get_window("silence-prompt"));
  EXPECT_TRUE(app_->get_window("meeting-prompt"));
}

TEST_F(Prompts, ResolvingAnnouncesTheAnswerBeforeClosingItsOwnPromptOnly) {
  ASSERT_TRUE(open_prompt_window(*app_, kSilencePrompt, std::nullopt));
  ASSERT_TRUE(open_prompt_window(*app_, kMeetingSwitchPrompt, std::nullopt));
  // True is announced as stop and false as keep, under the prefix of the prompt's own kind. The
  // other kind's window must survive.
  resolve_silence_prompt(*app_, true);
  platform_->drain();
  EXPECT_FALSE(app_->get_window("silence-prompt"));
  EXPECT_TRUE(app_->get_window("meeting-switch-prompt"));
  resolve_meeting_switch_prompt(*app_, false);
  resolve_silence_prompt(*app_, false);  // nothing open: the event still goes out
  platform_->drain();
  EXPECT_FALSE(app_->get_window("meeting-switch-prompt"));
  std::vector<std::string> answers;
  // Other events may be recorded as well, so the list is narrowed to the prompts' names; their
  // order is kept and compared.
  for (auto& name : events_.names())
    if (name.find("prompt://") != std::string::npos) answers.push_back(name);
  EXPECT_EQ(answers, (std::vector<std::string>{"silence-prompt://stop", "meeting-switch-prompt://keep",
                                               "silence-prompt://keep"}));
  // The event's name carries the whole answer, so there is no payload.
  EXPECT_TRUE(events_.named("silence-prompt://stop")[0].payload.is_null());
}

}  // namespace
}  // namespace vorn::meeting_notifications
