// The recording's capture against scripted sources: what the page is fed, when, and where each
// sample lies on the timeline.
#include "src/mic_capture/recording_capture.h"

#include <atomic>
#include <future>
#include <numeric>

#include <gtest/gtest.h>

#include "src/audio/fake/fake_microphone.h"
#include "src/core/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vorn::mic_capture {
namespace {

using namespace std::chrono_literals;
using testing_tools::eventually;

constexpr int64_t kClick = 1'000'000;

// What a page attached to the capture was fed, source by source, checked to follow on.
struct Fed {
  std::mutex mutex;
  std::vector<int16_t> microphone;
  std::vector<int16_t> system;
  uint64_t microphone_from = 0;
  uint64_t system_from = 0;
  std::vector<std::string> faults;
  std::vector<std::pair<ServerChange, int64_t>> changes;
  std::vector<std::string> start_failures;

  void add(Source source, uint64_t at, const std::vector<int16_t>& samples) {
    std::lock_guard lock(mutex);
    auto& into = source == Source::kMicrophone ? microphone : system;
    uint64_t from = source == Source::kMicrophone ? microphone_from : system_from;
    if (at != from + into.size()) faults.push_back("a stretch that does not follow on at " + std::to_string(at));
    into.insert(into.end(), samples.begin(), samples.end());
  }
  size_t size(Source source) {
    std::lock_guard lock(mutex);
    return (source == Source::kMicrophone ? microphone : system).size();
  }
  // Forgets what came, as a page in a lost one's place starts with nothing, from `from`.
  void restart(uint64_t from) {
    std::lock_guard lock(mutex);
    microphone.clear();
    system.clear();
    microphone_from = from;
    system_from = timeline_to(from, 16000);
  }
};

std::vector<int16_t> ramp(int16_t first, size_t count) {
  std::vector<int16_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

class RecordingCaptureTest : public testing::Test {
 protected:
  RecordingCapture::Options options() {
    RecordingCapture::Options o;
    o.reconnect_wait = 1ms;
    o.open_wait = 2s;
    o.now_ms = [this] {
      ++clock_reads_;
      return now_ms_.load();
    };
    return o;
  }
  std::unique_ptr<RecordingCapture> make() {
    auto capture = std::make_unique<RecordingCapture>(microphone_, system_, runtime_.tasks(), options());
    RecordingCapture::Listener listener;
    listener.audio = [this](Source s, uint64_t at, const std::vector<int16_t>& samples) { fed_.add(s, at, samples); };
    listener.server = [this](ServerChange change, int64_t missed) {
      std::lock_guard lock(fed_.mutex);
      fed_.changes.emplace_back(change, missed);
    };
    listener.start_failed = [this](const std::string& error) {
      std::lock_guard lock(fed_.mutex);
      fed_.start_failures.push_back(error);
    };
    capture->set_listener(std::move(listener));
    return capture;
  }
  // The source hears `samples`, the last of them at `at_ms`; waits until the capture has them.
  void hear(audio::FakeMicrophoneSource& source, std::vector<int16_t> samples, int64_t at_ms) {
    now_ms_ = at_ms;
    source.push(std::move(samples));
    ASSERT_TRUE(eventually([&] { return source.all_used(); }));
  }
  void opened(audio::FakeMicrophoneSource& source, int streams = 1) {
    ASSERT_TRUE(eventually([&] { return source.streams_alive() == streams; }));
  }
  // Both sources started and each stream open.
  void start_both(RecordingCapture& capture) {
    capture.start({.microphone = true, .system = true});
    opened(*microphone_);
    if (!HasFatalFailure()) opened(*system_);
  }

  // A microphone capture that heard 10 ms and was stopped before any page attached (its id in
  // `last`), then the next recording's capture begun, its device open.
  void stop_then_start_the_next(RecordingCapture& capture, std::optional<uint64_t>& last) {
    capture.start({.microphone = true, .system = false});
    opened(*microphone_);
    hear(*microphone_, ramp(1, 441), kClick + 10);
    capture.stop();
    last = capture.current_id();
    ASSERT_TRUE(last);
    // The stopped capture's device goes first: what the next one hears is that one's.
    ASSERT_TRUE(eventually([&] { return microphone_->streams_alive() == 0; }));
    capture.start({.microphone = true, .system = false});
    opened(*microphone_);
  }

  Runtime runtime_{Runtime::Options{1, 1}};
  std::shared_ptr<audio::FakeMicrophoneSource> microphone_ = std::make_shared<audio::FakeMicrophoneSource>();
  std::shared_ptr<audio::FakeMicrophoneSource> system_ = std::make_shared<audio::FakeMicrophoneSource>();
  std::atomic<int64_t> now_ms_{kClick};
  std::atomic<int> clock_reads_{0};
  Fed fed_;
  testing_tools::LogCapture log_;
};

TEST_F(RecordingCaptureTest, APageThatComesLateIsFedEverySampleFromTheClickOnTheOneTimeline) {
  auto capture = make();
  start_both(*capture);
  if (HasFatalFailure()) return;
  // The microphone's first 10 ms came 50 ms after the click, the system sound's 40 ms at 100 ms.
  hear(*microphone_, ramp(1, 441), kClick + 50);
  hear(*system_, ramp(1, 640), kClick + 100);
  hear(*microphone_, ramp(1000, 441), kClick + 60);
  EXPECT_EQ(fed_.size(Source::kMicrophone), 0u) << "nothing is fed before a page attaches";

  auto attached = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->started_at_ms, kClick);
  EXPECT_TRUE(attached->sources.microphone && attached->sources.system) << "the capture begun at the click is kept";
  EXPECT_EQ(attached->from, 0u);
  EXPECT_FALSE(attached->ended);
  hear(*microphone_, ramp(2000, 441), kClick + 70);

  std::vector<int16_t> microphone(1764, 0);  // 40 ms before its first sample
  for (int16_t first : {1, 1000, 2000}) {
    auto part = ramp(first, 441);
    microphone.insert(microphone.end(), part.begin(), part.end());
  }
  std::vector<int16_t> system(960, 0);  // 60 ms before its first sample
  auto heard = ramp(1, 640);
  system.insert(system.end(), heard.begin(), heard.end());
  // A stop feeds what the last reads brought, however little.
  capture->stop();
  std::lock_guard lock(fed_.mutex);
  EXPECT_EQ(fed_.microphone, microphone);
  EXPECT_EQ(fed_.system, system);
  EXPECT_TRUE(fed_.faults.empty()) << fed_.faults.front();
}

TEST_F(RecordingCaptureTest, AStopHoldsAtOnceAndWhatItHeardStaysForAPageThatComesAfterIt) {
  auto capture = make();
  capture->start({.microphone = true, .system = false});
  opened(*microphone_);
  hear(*microphone_, ramp(1, 441), kClick + 10);
  StreamEnds ends = capture->stop();
  EXPECT_EQ(ends.microphone, 441u);
  EXPECT_EQ(ends.system, 0u);
  EXPECT_FALSE(capture->running());
  EXPECT_TRUE(eventually([&] { return microphone_->streams_alive() == 0; })) << "the device is let go at once";

  auto attached = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_TRUE(attached->ended) << "the page saves what was heard before the Stop";
  EXPECT_EQ(fed_.size(Source::kMicrophone), 441u);
  EXPECT_EQ(capture->stop(attached->id).microphone, 441u) << "a second stop changes nothing";
}

// The microphone's thread did not run at the Stop (a loaded machine): the 20 ms heard before it
// still wait at the server. The Stop reads them in, and not what came after its moment.
TEST_F(RecordingCaptureTest, AStopKeepsWhatWasHeardBeforeItButNotReadYet) {
  auto capture = make();
  capture->start({.microphone = true, .system = false});
  opened(*microphone_);
  hear(*microphone_, ramp(1, 441), kClick + 10);
  microphone_->stall_reads();
  ASSERT_TRUE(eventually([&] { return microphone_->a_read_stalls(); }));
  microphone_->push(ramp(1000, 1323));  // 20 ms before the Stop and 10 ms after it
  now_ms_ = kClick + 30;
  const int clock_before = clock_reads_;
  auto stopping = std::async(std::launch::async, [&] { return capture->stop(); });
  // The stalled thread reads no clock: the next reading is the Stop's.
  ASSERT_TRUE(eventually([&] { return clock_reads_ > clock_before; }));
  now_ms_ = kClick + 40;
  microphone_->resume_reads();
  StreamEnds ends = stopping.get();
  EXPECT_EQ(ends.microphone, 441u * 3) << "the sound up to the Stop, and none after it";
  auto attached = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(attached) << attached.error();
  std::lock_guard lock(fed_.mutex);
  ASSERT_EQ(fed_.microphone.size(), 441u * 3);
  EXPECT_EQ(fed_.microphone[441], 1000);
  EXPECT_EQ(fed_.microphone.back(), 1000 + 881);
}

TEST_F(RecordingCaptureTest, NothingHeardDuringAPauseIsKeptAndTheStreamsBeginAgainTogether) {
  auto capture = make();
  start_both(*capture);
  if (HasFatalFailure()) return;
  hear(*microphone_, ramp(1, 441), kClick + 10);
  hear(*system_, ramp(1, 160), kClick + 10);
  now_ms_ = kClick + 10;
  capture->pause();
  EXPECT_TRUE(capture->paused());
  hear(*microphone_, ramp(100, 441), kClick + 500);
  hear(*system_, ramp(100, 160), kClick + 500);
  now_ms_ = kClick + 1010;
  capture->resume();
  // The system sound's first read after the pause comes 5 ms later than the microphone's: it is
  // put 5 ms further on, where it was heard.
  hear(*microphone_, ramp(200, 441), kClick + 1020);
  hear(*system_, ramp(200, 160), kClick + 1025);
  StreamEnds ends = capture->stop();
  EXPECT_EQ(ends.microphone, 882u) << "10 ms before the pause and 10 ms after it";
  EXPECT_EQ(ends.system, 160u + 80u + 160u);
}

// The server suspends the system sound's device for 3 s; its stream stays open and brings
// nothing meanwhile. What it brings after goes where the clock says, not 3 s behind the
// microphone for the rest of the recording.
TEST_F(RecordingCaptureTest, ADeviceThatBringsNothingForAWhileGoesOnWhereTheClockSays) {
  auto capture = make();
  start_both(*capture);
  if (HasFatalFailure()) return;
  hear(*microphone_, ramp(1, 441), kClick + 10);
  hear(*system_, ramp(1, 160), kClick + 10);
  hear(*microphone_, ramp(1, 441), kClick + 20);
  hear(*system_, ramp(1, 160), kClick + 20);
  // The microphone's own reads 0.3 s apart (a server handing over larger blocks) lose nothing.
  hear(*microphone_, ramp(1, 13230), kClick + 320);
  hear(*system_, ramp(500, 160), kClick + 3030);
  hear(*system_, ramp(700, 160), kClick + 3040);
  StreamEnds ends = capture->stop();
  EXPECT_EQ(ends.microphone, 441u * 2 + 13230u);
  EXPECT_EQ(ends.system, 16u * 3040) << "the 3 s brought nothing are silence";
  auto attached = capture->attach_or_start({.microphone = true, .system = true});
  ASSERT_TRUE(attached) << attached.error();
  std::lock_guard lock(fed_.mutex);
  EXPECT_EQ(fed_.system[320], 0);
  EXPECT_EQ(fed_.system[16 * 3020], 500);
  EXPECT_EQ(log_.count("recorder: the system sound brought nothing for 3.0 s; that time is silent in the recording"),
            1u);
}

// The system sound's reader did not run for 0.7 s (a loaded machine): what the server kept
// meanwhile comes in the next reads, faster than it was heard. That is the stream's own time, not
// a quiet device's: no silence goes in, and every sample follows the one before.
TEST_F(RecordingCaptureTest, AReaderThatDidNotRunForAWhilePutsNoSilenceIn) {
  auto capture = make();
  auto attached = capture->attach_or_start({.microphone = false, .system = true});
  ASSERT_TRUE(attached) << attached.error();
  opened(*system_);
  std::vector<int16_t> heard;
  auto hear_next = [&](size_t count, int64_t at_ms) {
    std::vector<int16_t> block = ramp(int16_t(heard.size() % 30000), count);
    heard.insert(heard.end(), block.begin(), block.end());
    hear(*system_, std::move(block), kClick + at_ms);
  };
  hear_next(160, 10);
  hear_next(160, 20);
  hear_next(160, 720);  // the first piece of the backlog, 0.7 s on
  hear_next(8000, 750);
  hear_next(4000, 770);
  hear_next(160, 780);
  hear_next(160, 790);
  StreamEnds ends = capture->stop();
  EXPECT_EQ(ends.system, heard.size());
  std::lock_guard lock(fed_.mutex);
  EXPECT_TRUE(fed_.faults.empty()) << fed_.faults.front();
  EXPECT_EQ(fed_.system, heard);
  for (const std::string& line : log_.lines()) EXPECT_EQ(line.find("brought nothing"), std::string::npos) << line;
}

// A device quiet for 1 s that then brings sound at its own pace again stays behind the clock by
// that second: once that shows, the second is silence where it was missed, before the Stop.
TEST_F(RecordingCaptureTest, AQuietDevicesLostTimeIsSilenceWhereItWasMissed) {
  auto capture = make();
  auto attached = capture->attach_or_start({.microphone = false, .system = true});
  ASSERT_TRUE(attached) << attached.error();
  opened(*system_);
  hear(*system_, ramp(1, 160), kClick + 10);
  hear(*system_, ramp(1, 160), kClick + 20);
  for (int64_t at = 1030; at <= 1600; at += 10) hear(*system_, ramp(500, 160), kClick + at);
  ASSERT_TRUE(eventually([&] { return fed_.size(Source::kSystem) >= 16 * 1500; }));
  {
    std::lock_guard lock(fed_.mutex);
    EXPECT_TRUE(fed_.faults.empty()) << fed_.faults.front();
    EXPECT_EQ(fed_.system[319], 160);
    EXPECT_EQ(fed_.system[320], 0);
    EXPECT_EQ(fed_.system[16 * 1020 - 1], 0);
    EXPECT_EQ(fed_.system[16 * 1020], 500) << "what came after the quiet second is where it was heard";
  }
  StreamEnds ends = capture->stop();
  EXPECT_EQ(ends.system, 16u * 1600);
  EXPECT_EQ(log_.count("recorder: the system sound brought nothing for 1.0 s; that time is silent in the recording"),
            1u);
}

// A device whose open took 0.6 s (a busy machine) missed that time: it is silence before its
// first sound, as long as it was, and the log says so; a device that opened at once is not named.
TEST_F(RecordingCaptureTest, ADeviceThatOpenedLateIsSilentUntilItsFirstSoundAndSaysSo) {
  auto capture = make();
  start_both(*capture);
  if (HasFatalFailure()) return;
  hear(*system_, ramp(1, 160), kClick + 10);
  hear(*microphone_, ramp(1, 441), kClick + 610);
  StreamEnds ends = capture->stop();
  EXPECT_EQ(ends.microphone, 441u * 61);
  EXPECT_EQ(ends.system, 160u);
  EXPECT_EQ(log_.count("recorder: the microphone brought its first sound 0.60 s after the click; that time is silent "
                       "in the recording"),
            1u);
  for (const std::string& line : log_.lines()) EXPECT_EQ(line.find("the system sound brought"), std::string::npos);
}

TEST_F(RecordingCaptureTest, TheSoundServerGoingAwayIsKeptAsSilenceOfItsLengthAndSaid) {
  auto capture = make();
  auto attached = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(attached) << attached.error();
  hear(*microphone_, ramp(1, 441), kClick + 10);
  // The server goes 10 ms in and answers again 2 s later.
  microphone_->fail_open("Connection refused");
  now_ms_ = kClick + 10;
  microphone_->break_stream("Connection terminated");
  ASSERT_TRUE(eventually([&] { return microphone_->opens() == 3; }));
  opened(*microphone_);
  hear(*microphone_, ramp(1, 441), kClick + 2020);
  now_ms_ = kClick + 2020;
  EXPECT_EQ(capture->stop().microphone, 441u * 202) << "2 s of silence between the two stretches";
  std::lock_guard lock(fed_.mutex);
  ASSERT_EQ(fed_.changes.size(), 2u);
  EXPECT_EQ(fed_.changes[0].first, ServerChange::kLost);
  EXPECT_EQ(fed_.changes[1].first, ServerChange::kBack);
  EXPECT_TRUE(fed_.faults.empty());
  EXPECT_EQ(std::count(fed_.microphone.begin() + 441, fed_.microphone.begin() + 441 * 201, 0), 441 * 200);
}

TEST_F(RecordingCaptureTest, ARecordingThatEndsWhileTheServerIsAwayKeepsItsTimeAndSaysSo) {
  auto capture = make();
  auto attached = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(attached) << attached.error();
  hear(*microphone_, ramp(1, 441), kClick + 10);
  microphone_->refuse_opens("Connection refused");
  microphone_->break_stream("Connection terminated");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(fed_.mutex);
    return !fed_.changes.empty();
  }));
  now_ms_ = kClick + 1010;
  EXPECT_EQ(capture->stop().microphone, 441u * 101);
  std::lock_guard lock(fed_.mutex);
  ASSERT_EQ(fed_.changes.size(), 2u);
  EXPECT_EQ(fed_.changes[1], std::make_pair(ServerChange::kEndedWhileLost, int64_t{1000}));
}

TEST_F(RecordingCaptureTest, APageInALostOnesPlaceIsFedFromItsLastHandedOverFrame) {
  auto capture = make();
  auto first = capture->attach_or_start({.microphone = true, .system = true});
  ASSERT_TRUE(first) << first.error();
  opened(*system_);
  for (int i = 0; i < 4; ++i) {
    hear(*microphone_, ramp(int16_t(i * 1000), 441), kClick + 10 * (i + 1));
    hear(*system_, ramp(int16_t(i * 1000), 160), kClick + 10 * (i + 1));
  }
  // The lost page handed over the first 20 ms; a page in its place starts there.
  capture->acknowledge(first->id, 882);
  capture->acknowledge(first->id + 1, 1764);  // another capture's frames change nothing
  capture->detach();
  fed_.restart(882);
  auto second = capture->attach_or_start({.microphone = true, .system = true});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->from, 882u);
  std::lock_guard lock(fed_.mutex);
  EXPECT_TRUE(fed_.faults.empty()) << fed_.faults.front();
  EXPECT_EQ(fed_.microphone.size(), 882u);
  EXPECT_EQ(fed_.microphone.front(), 2000);
  EXPECT_EQ(fed_.system.size(), 320u);
  EXPECT_EQ(fed_.system.front(), 2000);
}

TEST_F(RecordingCaptureTest, ASourceThatDoesNotOpenFailsTheStartWithItsReason) {
  microphone_->fail_open("Connection refused");
  auto capture = make();
  capture->start({.microphone = true, .system = true});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(fed_.mutex);
    return !fed_.start_failures.empty();
  }));
  EXPECT_EQ(fed_.start_failures[0], "Could not record the microphone: Connection refused");
  EXPECT_FALSE(capture->running());
  EXPECT_TRUE(eventually([&] { return system_->streams_alive() == 0; })) << "the other source is let go";
  // The page's start tries again, now that the server answers.
  auto attached = capture->attach_or_start({.microphone = true, .system = true});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_TRUE(capture->running());
  microphone_->fail_open("Connection refused");
  capture->stop();
  auto again = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Could not record the microphone: Connection refused");
}

TEST_F(RecordingCaptureTest, AStartAfterAStopLeavesTheNewCaptureToItsOwnPage) {
  auto capture = make();
  auto first = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(first) << first.error();
  hear(*microphone_, ramp(1, 441), kClick + 10);
  capture->stop();
  capture->start({.microphone = true, .system = false});
  opened(*microphone_);
  // The first page stops its own capture late: the new one goes on.
  EXPECT_EQ(capture->stop(first->id).microphone, 441u);
  EXPECT_TRUE(capture->running());
  auto second = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->id, first->id);
  EXPECT_FALSE(second->ended);
}

// A Start while the last recording's page was still coming up (its Stop came first): the first page
// up is that recording's and takes what it heard; once it is let go, the next page takes the new one.
TEST_F(RecordingCaptureTest, ACaptureStoppedBeforeItsPageWasUpWaitsForItsOwnPageAfterTheNextStart) {
  auto capture = make();
  std::optional<uint64_t> last;
  ASSERT_NO_FATAL_FAILURE(stop_then_start_the_next(*capture, last));
  hear(*microphone_, ramp(5000, 441), kClick + 20);
  EXPECT_FALSE(capture->page_attached(last));

  auto old_page = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(old_page) << old_page.error();
  EXPECT_EQ(old_page->id, *last);
  EXPECT_TRUE(old_page->ended);
  EXPECT_TRUE(capture->page_attached(last));
  {
    std::lock_guard lock(fed_.mutex);
    EXPECT_EQ(fed_.microphone, ramp(1, 441)) << "the old page is fed its own recording, not the new one";
  }
  capture->acknowledge(last, 441);
  EXPECT_FALSE(capture->held_sound(last)) << "what its page took is let go";
  EXPECT_TRUE(capture->running()) << "the next recording goes on";

  capture->drop(last);  // its window goes
  fed_.restart(0);
  auto new_page = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(new_page) << new_page.error();
  EXPECT_NE(new_page->id, *last);
  EXPECT_FALSE(new_page->ended);
  std::lock_guard lock(fed_.mutex);
  EXPECT_EQ(fed_.microphone, ramp(5000, 441)) << "the new capture from its own click";
}

// Its window went before the page came up: the next page is the next recording's.
TEST_F(RecordingCaptureTest, ACaptureLetGoBeforeItsPageCameIsNoPagesAnyMore) {
  auto capture = make();
  std::optional<uint64_t> last;
  ASSERT_NO_FATAL_FAILURE(stop_then_start_the_next(*capture, last));
  auto held = capture->held_sound(last);
  ASSERT_TRUE(held) << "the back end can keep what no page took";
  EXPECT_EQ(held->microphone, ramp(1, 441));
  capture->drop(last);
  EXPECT_TRUE(capture->running()) << "letting the old one go leaves the new one";
  auto page = capture->attach_or_start({.microphone = true, .system = false});
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->id, *last);
  EXPECT_FALSE(page->ended);
}

TEST(TimelineTest, SystemSamplesFollowTheTimelineWithoutDrift) {
  EXPECT_EQ(timeline_to(0, 16000), 0u);
  EXPECT_EQ(timeline_to(4096, 16000), 1486u);
  EXPECT_EQ(timeline_to(44100ull * 3600, 16000), 16000ull * 3600) << "an hour is an hour in both";
  EXPECT_EQ(timeline_to(441, 44100), 441u);
}

}  // namespace
}  // namespace vorn::mic_capture
