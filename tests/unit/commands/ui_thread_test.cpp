// The rules of the user-interface thread, which the thread sanitizer build checks as well:
// closures from other threads run one at a time in the order posted, one posted from the
// UI thread runs at once, and the shell's state is touched safely from tasks and the UI
// thread together.
#include <atomic>
#include <thread>

#include "src/commands/dispatcher.h"
#include "src/commands/recording_state_commands.h"
#include "src/core/log.h"
#include "src/host/ui_await.h"
#include "src/meeting_notifications/prompts.h"
#include "src/recording_state/recording_state.h"
#include "src/tray/featured_meeting.h"
#include "src/tray/tray.h"
#include "src/ui_flows/posted_window_work.h"
#include "src/ui_flows/windows.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::commands {
namespace {

// Adds a served command table and a tray to the bare shell. The base SetUp must come first,
// because building the services dereferences app_, and the tray is then created from services_.
// The test thread counts as the UI thread, so a closure posted from another thread waits until
// pump_until() or drain() runs it here.
class UiThread : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    build_shell_services();
    serve_commands();
    ASSERT_TRUE(tray::create_tray(*services_->tray, [](const std::string&) {}));
  }
};

TEST_F(UiThread, ClosuresFromOtherThreadsRunInPostingOrder) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::pair<int, int>> ran;  // UI thread only
  std::atomic<int> posted{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        app_->run_on_ui([&ran, t, i, this] {
          EXPECT_TRUE(app_->on_ui_thread());
          ran.emplace_back(t, i);
        });
        posted.fetch_add(1);
      }
    });
  }
  // Waits for 4 * 200 = 800 posts and as many runs. The list needs no lock, since its size is read
  // on the same thread that runs the closures.
  ASSERT_TRUE(pump_until([&] { return posted.load() == kThreads * kEach && ran.size() == size_t(kThreads * kEach); }));
  for (auto& poster : posters) poster.join();
  // next[t] is the index expected next from thread t, so only the order within one poster is
  // checked. The run (0,0), (2,0), (0,1) passes, while (0,1) ahead of (0,0) fails.
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST_F(UiThread, AClosurePostedFromTheUiThreadRunsAtOnce) {
  std::vector<std::string> steps;
  // No pump follows, so the steps must be complete when this call returns. Were the inner closure
  // queued, the list would read outer, after, inner.
  app_->run_on_ui([&] {
    steps.push_back("outer");
    app_->run_on_ui([&] { steps.push_back("inner"); });
    steps.push_back("after");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
}

TEST_F(UiThread, TasksAwaitTheirUiWorkInOrder) {
  std::vector<int> order;  // UI thread only
  std::atomic<bool> done{false};
  // The coroutine takes its objects as parameters, not captures: parameters live in its frame,
  // while captures would live in the temporary lambda, which is gone at the end of this statement
  // though the task may still be running.
  runtime_->spawn([](host::App& app, std::vector<int>& order, std::atomic<bool>& done) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      int seen = co_await host::on_ui(app, [&order, i] {
        order.push_back(i);
        return int(order.size());
      });
      EXPECT_EQ(seen, i + 1);
    }
    done = true;
  }(*app_, order, done));
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(UiThread, RecordingCommandsFromManyTasksWhileTheUiThreadReadsTheTray) {
  auto state = services_->recording;
  std::atomic<int> finished{0};
  std::vector<std::thread> pages;
  for (int t = 0; t < 4; ++t) {
    pages.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Thread 0 alone calls begin, ten times, among the flag changes of the four threads. Those
        // flags, from i % 3 and i % 2, go through their four combinations within six steps.
        if (t == 0 && i % 10 == 0) state->begin(false, i);
        set_tray_recording(*app_, *services_, i % 3 != 0, i % 2 == 0);
        (void)get_active_recording_meeting_id(*services_);
      }
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(pump_until([&] {
    tray::refresh_tray_featured_label(*services_->tray);
    (void)platform_->tray_record();
    return finished.load() == 4;
  }));
  for (auto& page : pages) page.join();
  // A closure posted after the last drain may still be queued, since pump_until drains first and
  // reads the counter second.
  platform_->drain();
  EXPECT_FALSE(platform_->tray_record().items.empty());
}

TEST_F(UiThread, ManySettingsOpenersAtOnceGiveOneWindow) {
  std::vector<std::shared_ptr<Answered>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(start_call("create_settings_window"));
  ASSERT_TRUE(pump_until([&] {
    for (auto& c : calls)
      if (!c->count()) return false;
    return true;
  }));
  for (auto& c : calls) EXPECT_TRUE(c->values[0].json.is_null()) << c->values[0].error;
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"settings"});
}

}  // namespace
}  // namespace vorn::commands

namespace vorn::commands {
namespace {

TEST_F(UiThread, AutomaticRecordingOpensTheRecorderFromAnotherThread) {
  ASSERT_TRUE(app_->create_window(ui_flows::main_window_options()));
  // Joining first makes the next check certain: the work is posted by then, yet nothing on this
  // thread has drained it.
  std::thread([this] { ui_flows::post_automatic_recording(*app_, *services_); }).join();
  EXPECT_EQ(app_->get_window("waveform"), nullptr);  // not before the UI thread runs it
  ASSERT_TRUE(pump_until([&] { return app_->get_window("waveform") != nullptr; }));
  EXPECT_EQ(describe("waveform")["route"], "/waveform?auto=1");
  EXPECT_EQ(services_->recording->active_recording(), true);
}

TEST_F(UiThread, ModelPromptBringsTheSettingsForward) {
  std::thread([this] { ui_flows::post_model_prompt(*app_); }).join();
  ASSERT_TRUE(pump_until([&] { return !events_.named("tray://show-model-prompt").empty(); }));
  EXPECT_EQ(describe("settings")["visible"], true);
}

TEST_F(UiThread, AResizeAfterItsPromptClosedDoesNothing) {
  using namespace meeting_notifications;
  host::WindowOptions prompt;
  prompt.label = kSilencePrompt.window.label;
  prompt.inner_size = host::LogicalSize{kPromptWidth, kPromptHeight};
  ASSERT_TRUE(app_->create_window(prompt));
  // This first resize proves that the post reaches an open prompt; without it the second half
  // would also pass if resizing never worked.
  std::thread([this] { post_resize_prompt(*app_, kSilencePrompt, true); }).join();
  ASSERT_TRUE(pump_until([&] { return describe("silence-prompt")["height"] == kPromptExpandedHeight; }));
  EXPECT_EQ(describe("silence-prompt")["width"], kPromptWidth);
  ASSERT_TRUE(app_->get_window("silence-prompt")->close());
  std::thread([this] { post_resize_prompt(*app_, kSilencePrompt, false); }).join();
  platform_->drain();
  EXPECT_EQ(app_->get_window("silence-prompt"), nullptr);
}

}  // namespace
}  // namespace vorn::commands
