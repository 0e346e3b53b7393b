/*
 * Checks where the recorder pill is placed on a monitor and how a background watcher shows, hides
 * and announces it as the library window comes and goes. The placement cases are plain
 * calculations. The watcher tests open real fixture windows, change the library or the recording
 * state, then step a hand-driven clock by one check and look at the window and the events sent.
 * The recorder window has to be open before the watcher starts, since a check that finds none ends
 * it.
 */
#include "src/recorder_pill/recorder_pill.h"

#include <cmath>
#include <limits>

#include "src/recording_state/recording_state.h"
#include "tests/support/eventually.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::recorder_pill {
namespace {

struct PlaceCase {
  const char* name;
  host::Monitor monitor;
  PhysicalPoint at;
};

class Placement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Placement, RightEdgeVerticallyCentred) { EXPECT_EQ(pill_position(GetParam().monitor), GetParam().at); }

// At scale 1 the pill's left edge is 108 from the monitor's right edge and its height counts as
// 284: 1920 - 108 = 1812 and (1080 - 284) / 2 = 398. Both sizes grow with the scale, so 1.5 gives
// 2880 - 162 = 2718. With a NaN scale both count as zero, leaving the right edge and the middle.
INSTANTIATE_TEST_SUITE_P(Cases, Placement,
                         ::testing::Values(PlaceCase{"FullHd", {{0, 0, 1920, 1080}, 1.0}, {1812, 398}},
                                           PlaceCase{"Scale150", {{0, 0, 2880, 1800}, 1.5}, {2718, 687}},
                                           // 362.5 is cut toward zero.
                                           PlaceCase{"Scale125", {{0, 0, 1920, 1080}, 1.25}, {1785, 362}},
                                           // Only the primary monitor counts, with its own origin.
                                           PlaceCase{"OffsetOrigin", {{1920, -200, 1920, 1080}, 1.0}, {3732, 198}},
                                           PlaceCase{"NotANumberScale", {{0, 0, 100, 100}, std::nan("")}, {100, 50}}),
                         [](const auto& info) { return std::string(info.param.name); });

class PillWatcher : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    state_ = std::make_shared<recording_state::RecordingState>();
  }
  void open_recorder() {
    host::WindowOptions options;
    options.label = "waveform";
    ASSERT_TRUE(app_->create_window(options));
    spawn_pill_watcher(*app_, state_);
  }
  void open_library() {
    host::WindowOptions options;
    options.label = "library";
    ASSERT_TRUE(app_->create_window(options));
  }
  // One check of the watcher: its 200 ms sleep ends and its UI work runs.
  void one_check() {
    // The watcher must already be asleep, or the advance would pass before its sleep begins and
    // wake nothing.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(std::chrono::milliseconds(200));
    // A count of 1 means the watcher has finished its check and sleeps again; with the recorder
    // window gone it never will, so that ends the wait too.
    ASSERT_TRUE(pump_until([&] { return clock_->sleepers() == 1 || !app_->get_window("waveform"); }));
  }
  bool recorder_visible() { return *app_->get_window("waveform")->is_visible(); }
  // Answers the payloads of the whole test so far, not only those of the last check.
  std::vector<host::Json> pill_events() {
    std::vector<host::Json> out;
    for (const auto& e : events_.named(kPillVisibleEvent)) {
      EXPECT_EQ(e.target, "waveform");
      out.push_back(e.payload);
    }
    return out;
  }
  std::shared_ptr<recording_state::RecordingState> state_;
};

TEST_F(PillWatcher, SendsNothingWhileNothingChanges) {
  open_recorder();
  one_check();
  one_check();
  EXPECT_TRUE(pill_events().empty());
  EXPECT_TRUE(recorder_visible());
}

TEST_F(PillWatcher, StaysVisibleUntilCaptureIsConfirmed) {
  open_recorder();
  open_library();
  one_check();
  // The event goes out as soon as the library is open, but the window itself hides only once
  // recording is confirmed, and that later step sends no second event.
  EXPECT_EQ(pill_events(), std::vector<host::Json>{false});
  EXPECT_TRUE(recorder_visible());
  state_->confirm_recording();
  one_check();
  EXPECT_FALSE(recorder_visible());
  EXPECT_EQ(pill_events().size(), 1u);
}

TEST_F(PillWatcher, AMinimizedLibraryBringsThePillBackPlaced) {
  open_recorder();
  open_library();
  state_->confirm_recording();
  one_check();
  ASSERT_FALSE(recorder_visible());
  // Moved away first, so that the position checked below can only come from the watcher.
  ASSERT_TRUE(app_->get_window("waveform")->set_position({0, 0}));
  ASSERT_TRUE(app_->get_window("library")->minimize());
  one_check();
  EXPECT_TRUE(recorder_visible());
  EXPECT_EQ(pill_events(), (std::vector<host::Json>{false, true}));
  auto rect = app_->get_window("waveform")->outer_rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->x, 1812);
  EXPECT_EQ(rect->y, 398);
}

TEST_F(PillWatcher, AClosedLibraryCountsAsMinimized) {
  open_recorder();
  open_library();
  state_->confirm_recording();
  one_check();
  ASSERT_TRUE(app_->get_window("library")->destroy());
  one_check();
  EXPECT_TRUE(recorder_visible());
  EXPECT_EQ(pill_events(), (std::vector<host::Json>{false, true}));
}

TEST_F(PillWatcher, EndsWhenTheRecorderIsGone) {
  open_recorder();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  ASSERT_TRUE(app_->get_window("waveform")->destroy());
  // The steps of one_check are written out here, because its wait would end at once with the
  // window already gone.
  clock_->advance(std::chrono::milliseconds(200));
  // The watcher's check runs on the UI thread and finds no window.
  ASSERT_TRUE(testing_tools::eventually([&] { return platform_->drain() > 0; }));
  // A watcher that went on would be asleep again now, and the runtime's stop waits for
  // the tasks that still run.
  runtime_->stop(std::chrono::milliseconds(500));
  EXPECT_EQ(clock_->sleepers(), 0u);
}

}  // namespace
}  // namespace vorn::recorder_pill
