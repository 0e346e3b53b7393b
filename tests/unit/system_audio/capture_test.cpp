// The capture slot and thread against the scripted loopback source.
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "src/audio/fake/fake_audio.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/task_group.h"
#include "src/core/text.h"
#include "src/system_audio/system_audio_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vorn::system_audio {
namespace {

using audio::FakeLoopbackSource;
using audio::FakePacket;
using audio::LoopbackStep;
using namespace std::chrono_literals;

constexpr auto kGuard = testing_tools::kEventuallyBound;  // only ends a hung test

// Collects what the capture thread sends and the lines it logs.
class Recorder {
 public:
  // The returned function holds a pointer to this Recorder, so the Recorder must outlive the
  // capture that calls it. It runs on the calling thread, which is why the thread's name is read
  // inside it.
  EventSink sink() {
    return [this](const std::string& event, json::Value payload) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // One lock covers all three vectors, so the same index means the same event in each of them.
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      payloads_.push_back(payload.get<std::string>());
      thread_names_.emplace_back(name);
      changed_.notify_all();
    };
  }

  // The predicate also covers events that arrived before the call. Returns false once kGuard has
  // passed without n events.
  bool wait_for_events(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return payloads_.size() >= n; });
  }
  // Polls, because a new log line does not signal changed_.
  bool wait_for_log() {
    return testing_tools::eventually([&] { return !log_.lines().empty(); });
  }
  // Returns a copy made under the lock, so the caller can read it while the capture thread goes on
  // adding.
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> logs() { return log_.lines(); }
  std::vector<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;        // guarded by mutex_
  std::vector<std::string> payloads_;      // guarded by mutex_
  std::vector<std::string> thread_names_;  // guarded by mutex_
  testing_tools::LogCapture log_;
};

// Joins byte pairs, low byte first. It uses EXPECT because ASSERT cannot be used in a function
// that returns a value; the `bytes &&` in the loop then turns a failed decode into an empty
// result.
std::vector<int16_t> decode_samples(const std::string& base64) {
  auto bytes = base64_decode(base64);
  EXPECT_TRUE(bytes) << base64;
  std::vector<int16_t> out;
  for (size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8))));
  }
  return out;
}

// Frame i holds (first + i) / 1024 on both channels, so the mono mix equals the ramp itself.
// Dividing by a power of two is exact in float, which lets tests compare samples for equality and
// tell which frame each came from.
FakePacket ramp_packet(size_t frames, size_t first) {
  std::vector<std::pair<float, float>> values;
  for (size_t i = 0; i < frames; ++i) {
    float v = static_cast<float>(first + i) / 1024.0f;
    values.emplace_back(v, v);
  }
  return FakePacket::stereo(values);
}

// Shared setup for the capture tests. Each test creates its capture as a local variable, so the
// capture is destroyed before the recorder, source and runtime it uses. The source is shared with
// the capture, and the test scripts and inspects it from its own thread.
class CaptureTest : public testing::Test {
 protected:
  SystemAudioCapture::Options options() {
    SystemAudioCapture::Options o;
    o.capture.packet_wait = 20ms;  // keeps stop quick against a quiet fake
    return o;
  }
  // The check on connects matters: before the thread has connected, no stream is alive either, and
  // the wait would succeed too early.
  bool stream_closed() {
    return source_->wait_until([](const auto& r) { return r.connects > 0 && r.streams_alive == 0; });
  }
  // The thread's last steps (its log line, its end) follow the stream's close.
  static bool thread_ended(const SystemAudioCapture& capture) {
    // Looks at running(), not holds_thread(): a thread that has ended by itself is still held
    // until the next start or stop.
    return testing_tools::eventually([&] { return !capture.running(); });
  }

  // The group of the capture threads; a test that looks at it has a runtime of its own.
  Runtime runtime_{Runtime::Options{1, 1}};
  Recorder recorder_;
  std::shared_ptr<FakeLoopbackSource> source_ = std::make_shared<FakeLoopbackSource>();
};

TEST_F(CaptureTest, StreamsEachPacketAsOneBase64ChunkOnTheNamedThread) {
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  ASSERT_TRUE(capture.start(recorder_.sink()));
  source_->push(ramp_packet(480, 0));
  // A silent packet carries no samples, yet it must still produce a chunk of its full length, so
  // that the listener's timeline has no gap.
  FakePacket silent;
  silent.frames = 480;
  silent.silent = true;
  source_->push(silent);
  // Without this wait, stop could end the thread before it had taken both packets.
  ASSERT_TRUE(recorder_.wait_for_events(2));
  ASSERT_TRUE(capture.stop());

  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"system-audio-data", "system-audio-data"}));
  auto payloads = recorder_.payloads();
  // 480 frames at 48 kHz are 10 ms. Keeping every third gives 160 samples, or 320 bytes, and
  // base64 turns each started group of 3 bytes into 4 characters: 107 × 4 = 428.
  ASSERT_EQ(payloads[0].size(), 428u);
  auto samples = decode_samples(payloads[0]);
  ASSERT_EQ(samples.size(), 160u);
  for (size_t k = 0; k < samples.size(); ++k) EXPECT_EQ(samples[k], to_pcm16(static_cast<float>(3 * k) / 1024.0f));
  EXPECT_EQ(payloads[1], base64_encode(std::string(320, '\0')));
  // Linux limits thread names to 15 characters, and this is exactly that many.
  EXPECT_EQ(recorder_.thread_names()[0], "vorn-wasapi-loo");

  auto record = source_->record();
  ASSERT_TRUE(record.format);
  EXPECT_EQ(record.format->channels, 2u);
  EXPECT_EQ(record.format->sample_rate, 48000u);
  EXPECT_EQ(record.starts, 1);
  EXPECT_EQ(record.stops, 1);
  EXPECT_EQ(record.streams_alive, 0);
}

TEST_F(CaptureTest, CarriesThePhaseFromPacketToPacket) {
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  ASSERT_TRUE(capture.start(recorder_.sink()));
  // The three packets form one continuous ramp of 300 frames, cut at lengths that are not
  // multiples of three.
  for (size_t first : {0, 100, 200}) source_->push(ramp_packet(100, first));
  ASSERT_TRUE(recorder_.wait_for_events(3));
  ASSERT_TRUE(capture.stop());

  std::vector<size_t> counts;
  std::vector<int16_t> all;
  for (const auto& payload : recorder_.payloads()) {
    auto samples = decode_samples(payload);
    counts.push_back(samples.size());
    all.insert(all.end(), samples.begin(), samples.end());
  }
  // The first packet gives frames 0 to 99 in steps of three, 34 samples. The next frame due is
  // 102, offset 2 in the second packet, then 201, offset 1 in the third, which leaves 33 each.
  // Restarting at offset 0 for each packet would give 34 every time.
  EXPECT_EQ(counts, (std::vector<size_t>{34, 33, 33}));
  for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k], to_pcm16(static_cast<float>(3 * k) / 1024.0f)) << k;
}

TEST_F(CaptureTest, SecondStartFailsWhileTheFirstRuns) {
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  ASSERT_TRUE(capture.start(recorder_.sink()));
  auto second = capture.start(recorder_.sink());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "System audio capture already running");
  // The refusal comes before the source is touched: there is still just one connection.
  EXPECT_EQ(source_->record().connects, 1);
  // The first capture is unharmed.
  source_->push(ramp_packet(30, 0));
  ASSERT_TRUE(recorder_.wait_for_events(1));
  EXPECT_TRUE(capture.stop());
}

TEST_F(CaptureTest, StopWithNothingRunningSucceeds) {
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  EXPECT_TRUE(capture.stop());
  // The command wrapper reports success as a JSON null, also when there was nothing to stop.
  auto reply = stop_system_audio_capture(capture);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
}

TEST_F(CaptureTest, NoChunkFollowsTheStopReply) {
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  auto reply = start_system_audio_capture(capture, recorder_.sink());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  source_->push(ramp_packet(48, 0));
  ASSERT_TRUE(recorder_.wait_for_events(1));
  ASSERT_TRUE(stop_system_audio_capture(capture));
  // Read without polling, so the stream must already be closed when the stop reply arrives.
  EXPECT_EQ(source_->record().streams_alive, 0);
  source_->push(ramp_packet(48, 0));
  // An immediate check is enough only because the capture thread is gone by now; a stop that
  // merely signalled the thread could still let this packet through.
  EXPECT_EQ(recorder_.payloads().size(), 1u);
  EXPECT_FALSE(capture.holds_thread());
  EXPECT_TRUE(recorder_.logs().empty()) << "a clean stop logs nothing";
}

// `expected` serves twice: as the error that start returns and as the end of the line the thread
// logs.
struct StartFailureCase {
  std::string name;
  LoopbackStep step;
  std::string expected;
};

class StartFailureTest : public CaptureTest, public testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, ReportsTheThreadsTextAndLeavesTheSlotEmpty) {
  const auto& c = GetParam();
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  // Scripts a single failure, so the second start further down gets through the same step.
  source_->fail_next(c.step, "No such entity");
  auto started = capture.start(recorder_.sink());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), c.expected);
  // Nothing here waits, so the slot, the stream and the log line must all be settled by the time a
  // failed start returns.
  EXPECT_FALSE(capture.holds_thread());
  EXPECT_EQ(source_->record().streams_alive, 0);
  EXPECT_EQ(recorder_.logs(), (std::vector<std::string>{"windows system-audio capture stopped: " + c.expected}));
  // The next start is not hindered by the failed one.
  EXPECT_TRUE(capture.start(recorder_.sink()));
  EXPECT_TRUE(capture.stop());
}

// A connect failure passes the source's text on unchanged; the other steps put their own
// description in front of it.
INSTANTIATE_TEST_SUITE_P(Steps, StartFailureTest,
                         testing::Values(StartFailureCase{"connect", LoopbackStep::kConnect, "No such entity"},
                                         StartFailureCase{"no_output", LoopbackStep::kFindDefaultOutput,
                                                          "no default Windows output device: No such entity"},
                                         StartFailureCase{"initialize", LoopbackStep::kInitialize,
                                                          "initialize WASAPI loopback: No such entity"},
                                         StartFailureCase{"start", LoopbackStep::kStart,
                                                          "start WASAPI loopback: No such entity"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CaptureTest, StartGivesUpWhenTheThreadDoesNotReport) {
  auto o = options();
  // Kept short because the test has to sit out the whole time-out; connect is held, so no report
  // can arrive before it.
  o.init_timeout = 50ms;
  SystemAudioCapture capture(source_, runtime_.tasks(), o);
  source_->hold_connect();
  // Queued ahead of the start as a witness: if the abandoned thread ever captured, this packet
  // would be gone from the queue at the end.
  source_->push(ramp_packet(30, 0));
  auto started = capture.start(recorder_.sink());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "WASAPI capture initialization timed out: timed out waiting on channel");
  // The slot is free although the thread is still blocked in connect, so a time-out does not wait
  // for the thread.
  EXPECT_FALSE(capture.holds_thread());

  // The abandoned thread finds nobody waiting, stops its stream and never captures.
  source_->release_connect();
  ASSERT_TRUE(stream_closed());
  auto record = source_->record();
  EXPECT_EQ(record.stops, 1);
  EXPECT_EQ(record.queued, 1u);
  EXPECT_TRUE(recorder_.payloads().empty());
}

// The capture thread belongs to the runtime's task group: the quit stops it within its
// bound, and one let go after a start-up time-out stays counted until it has ended.
TEST_F(CaptureTest, TheQuitStopsARunningCaptureThread) {
  ManualClock clock;
  // A separate runtime, so that the group's list of running members holds this capture thread
  // alone. It is declared before the capture and therefore outlives it.
  Runtime runtime(Runtime::Options{2, 1});
  auto o = options();
  SystemAudioCapture capture(source_, runtime.tasks(), o);
  ASSERT_TRUE(capture.start(recorder_.sink()));
  EXPECT_EQ(runtime.tasks().running(), std::vector<std::string>{kCaptureThreadName});

  auto closed = asio::co_spawn(runtime.executor(), runtime.tasks().close(clock, 5s, 2s), asio::use_future);
  // Checked before get(), which would otherwise block without limit if the close never finished.
  ASSERT_EQ(closed.wait_for(kGuard), std::future_status::ready) << "the thread did not hear the quit";
  TaskGroup::Report report = closed.get();
  EXPECT_EQ(report.stopped, std::vector<std::string>{kCaptureThreadName});
  EXPECT_TRUE(report.left.empty());
  EXPECT_TRUE(stream_closed());
  // The quit has already ended the thread; a later stop still has to succeed.
  EXPECT_TRUE(capture.stop());
}

TEST_F(CaptureTest, AThreadLetGoAfterTheTimeOutStaysAMemberUntilItEnds) {
  Runtime runtime(Runtime::Options{2, 1});
  auto o = options();
  o.init_timeout = 50ms;
  SystemAudioCapture capture(source_, runtime.tasks(), o);
  source_->hold_connect();
  ASSERT_FALSE(capture.start(recorder_.sink()));
  // The capture has let go of the thread, but the group still counts it, so a quit at this moment
  // would know about it.
  EXPECT_EQ(runtime.tasks().running(), std::vector<std::string>{kCaptureThreadName});
  source_->release_connect();
  ASSERT_TRUE(stream_closed());
  // The stream closes before the thread leaves the group, hence the polling. The result is ignored
  // because the next line repeats the check and prints the names that remain.
  testing_tools::eventually([&] { return runtime.tasks().running().empty(); });
  EXPECT_TRUE(runtime.tasks().running().empty());
}

TEST_F(CaptureTest, ThreadThatEndsWithoutReportingIsNamed) {
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  // An exception, unlike a scripted failure, ends the thread before it can report. Start notices
  // the closed channel, and its error has the same opening as a real time-out but a different
  // ending.
  source_->throw_next(LoopbackStep::kInitialize);
  auto started = capture.start(recorder_.sink());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "WASAPI capture initialization timed out: channel is empty and sending half is closed");
  EXPECT_FALSE(capture.holds_thread());
}

// With null_packet set, `step` is not scripted at all and the bad packet alone causes the error.
struct CaptureErrorCase {
  std::string name;
  LoopbackStep step;  // scripted to fail once the stream runs
  bool null_packet;   // or: hand out a non-silent packet without data
  std::string logged;
};

class CaptureErrorTest : public CaptureTest, public testing::WithParamInterface<CaptureErrorCase> {};

// Start has already returned success here, so a later error has no caller to go to: the thread
// logs it and ends. The dead thread keeps the slot, and the next start must clear it away instead
// of answering "already running".
TEST_P(CaptureErrorTest, EndsTheThreadWithALogLineAndIsReapedByTheNextStart) {
  const auto& c = GetParam();
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  ASSERT_TRUE(capture.start(recorder_.sink()));
  FakePacket packet = ramp_packet(30, 0);
  if (c.null_packet) {
    packet.null_data = true;
  } else {
    source_->fail_next(c.step, "Connection terminated");
  }
  // A packet that arrived before the failing wait would be captured; none is needed.
  if (c.step != LoopbackStep::kWait || c.null_packet) source_->push(packet);
  ASSERT_TRUE(recorder_.wait_for_log());
  EXPECT_EQ(recorder_.logs(), (std::vector<std::string>{"windows system-audio capture stopped: " + c.logged}));
  // The log line is written before the thread ends, so seeing it does not yet mean that running()
  // is false.
  ASSERT_TRUE(thread_ended(capture));
  EXPECT_EQ(source_->record().streams_alive, 0);
  EXPECT_TRUE(recorder_.payloads().empty());
  EXPECT_TRUE(capture.holds_thread()) << "the finished thread stays until the next start or stop";
  if (c.step == LoopbackStep::kReleasePacket || c.null_packet) {
    EXPECT_EQ(source_->record().releases, 1) << "the packet went back although it failed";
  }

  ASSERT_TRUE(capture.start(recorder_.sink()));
  source_->push(ramp_packet(30, 0));
  ASSERT_TRUE(recorder_.wait_for_events(1));
  EXPECT_TRUE(capture.stop());
  // One connection for the failed run and one for the new one.
  EXPECT_EQ(source_->record().connects, 2);
}

// The wait case logs a fixed text without the scripted "Connection terminated"; read and release
// add the source's text to theirs.
INSTANTIATE_TEST_SUITE_P(Errors, CaptureErrorTest,
                         testing::Values(CaptureErrorCase{"wait", LoopbackStep::kWait, false,
                                                          "wait for loopback packet failed"},
                                         CaptureErrorCase{"read", LoopbackStep::kNextPacket, false,
                                                          "read loopback packet: Connection terminated"},
                                         CaptureErrorCase{"release", LoopbackStep::kReleasePacket, false,
                                                          "release loopback packet: Connection terminated"},
                                         CaptureErrorCase{"null_buffer", LoopbackStep::kWait, true,
                                                          "the sound server returned a null non-silent buffer"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CaptureTest, StopReportsAThreadThatEndedAbnormally) {
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  ASSERT_TRUE(capture.start(recorder_.sink()));
  source_->throw_next(LoopbackStep::kNextPacket);
  source_->push(ramp_packet(30, 0));
  // Stopping earlier could end the thread before it reached the scripted exception, and stop would
  // then succeed.
  ASSERT_TRUE(stream_closed());
  auto stopped = capture.stop();
  // An ordinary capture error is only logged, while an exception on the thread turns up here as
  // the error of stop. The slot is emptied all the same.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "WASAPI capture thread panicked");
  EXPECT_FALSE(capture.holds_thread());
}

TEST_F(CaptureTest, AFailedStreamStopIsLoggedNotReplied) {
  SystemAudioCapture capture(source_, runtime_.tasks(), options());
  ASSERT_TRUE(capture.start(recorder_.sink()));
  // Scripted after the start, so the failure hits the thread while it shuts its stream down. The
  // caller's stop succeeds regardless, and the log is the only trace.
  source_->fail_next(LoopbackStep::kStop, "Bad state");
  EXPECT_TRUE(capture.stop());
  EXPECT_EQ(recorder_.logs(),
            (std::vector<std::string>{"windows system-audio capture stopped: stop WASAPI loopback: Bad state"}));
}

}  // namespace
}  // namespace vorn::system_audio
