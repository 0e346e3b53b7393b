/*
 * Records a microphone source on a thread of its own from start() until take(), discard() or the
 * time limit. The object and the thread share a Capture through shared_ptr, so either may go away
 * first. mutex_ guards which capture is current, and each Capture's own mutex guards its samples
 * and flags; the two are not held together. Ending a capture means setting its stop flag, which
 * the thread looks at between reads.
 */
#include "src/mic_capture/lead_in.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "src/core/log.h"

namespace vorn::mic_capture {

struct MicrophoneLeadIn::Capture {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool stop = false;        // guarded by mutex
  bool ended = false;       // the thread read for the last time; guarded by mutex
  LeadIn heard;             // guarded by mutex
  int64_t begun_at_ms = 0;  // when start() was called; set before the thread runs
};

namespace {

int64_t wall_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

MicrophoneLeadIn::Options with_defaults(MicrophoneLeadIn::Options options) {
  // Fills in the wall clock when none was given, so the code below can call now_ms without a
  // check.
  if (!options.now_ms) options.now_ms = wall_now_ms;
  return options;
}

}  // namespace

MicrophoneLeadIn::MicrophoneLeadIn(std::shared_ptr<audio::MicrophoneSource> source, TaskGroup& tasks)
    : MicrophoneLeadIn(std::move(source), tasks, Options{}) {}

MicrophoneLeadIn::MicrophoneLeadIn(std::shared_ptr<audio::MicrophoneSource> source, TaskGroup& tasks, Options options)
    : source_(std::move(source)), tasks_(tasks), options_(with_defaults(std::move(options))) {}

MicrophoneLeadIn::~MicrophoneLeadIn() { discard(); }

void MicrophoneLeadIn::run(std::shared_ptr<Capture> capture, std::shared_ptr<audio::MicrophoneSource> source,
                           const Options& options) {
  pthread_setname_np(pthread_self(), kLeadInThreadName);
  // Called once on each way out of the thread. `ended` is set under the mutex so that a take()
  // about to wait cannot miss it.
  auto finish = [&capture](bool drop) {
    {
      std::lock_guard lock(capture->mutex);
      capture->ended = true;
      if (drop) capture->heard.samples.clear();
    }
    capture->ended_cv.notify_all();
  };
  // Taken before the open, so a slow open counts towards the limit as well.
  const int64_t opened_at = options.now_ms();
  auto stream = source->open(options.format);
  if (!stream) {
    log_line(
        fmt::format("recorder: could not open {} before the recorder page: {}", options.source_name, stream.error()));
    return finish(true);
  }
  const uint32_t rate = options.format.sample_rate;
  const int64_t limit_ms = options.limit.count();
  std::vector<int16_t> block;
  while (true) {
    {
      std::lock_guard lock(capture->mutex);
      if (capture->stop) break;
    }
    block.clear();
    // A read error ends the capture but keeps the samples so far, and take() can still hand them
    // over.
    if (auto read = (*stream)->read(block, options.read_wait); !read) {
      log_line(fmt::format("recorder: the capture of {} before the recorder page ended: {}", options.source_name,
                           read.error()));
      break;
    }
    const int64_t now = options.now_ms();
    // Locked only after the read, so no caller waits for the mutex while the sound server is slow.
    // `stop` is not looked at again here: the block in progress when take() set it still counts.
    std::lock_guard lock(capture->mutex);
    LeadIn& heard = capture->heard;
    if (!block.empty()) {
      // The first sample was heard as long before this read as the samples it brought last.
      if (heard.samples.empty()) heard.started_at_ms = now - int64_t(block.size()) * 1000 / rate;
      heard.samples.insert(heard.samples.end(), block.begin(), block.end());
    }
    // Leaves current_ as it is, so capturing() stays true and a later take() finds no samples and
    // returns nothing.
    if (now - opened_at >= limit_ms) {
      log_line(fmt::format("recorder: nobody took the capture of {} before the recorder page; dropped",
                           options.source_name));
      capture->stop = true;
      heard.samples.clear();
    }
  }
  // The stream is closed before `ended` is announced, so a take() that saw the end returns with
  // the device released.
  stream->reset();
  finish(false);
}

void MicrophoneLeadIn::start() {
  if (!source_) return;
  auto capture = std::make_shared<Capture>();
  capture->heard.sample_rate = options_.format.sample_rate;
  capture->begun_at_ms = options_.now_ms();
  std::shared_ptr<Capture> earlier;
  {
    std::lock_guard lock(mutex_);
    // Swapped in one step, so of two simultaneous starts the later one finds and stops the other's
    // capture.
    earlier = std::exchange(current_, capture);
  }
  if (earlier) {
    std::lock_guard lock(earlier->mutex);
    earlier->stop = true;
    earlier->heard.samples.clear();
  }
  // For the task group's stop: it just sets the flag and leaves the samples in place.
  auto stop = [capture] {
    std::lock_guard lock(capture->mutex);
    capture->stop = true;
  };
  // The thread gets copies of the source and options and not `this`, since it may outlive the
  // object.
  tasks_.start_thread(
      kLeadInThreadName, [capture, source = source_, options = options_] { run(capture, source, options); },
      std::move(stop));
}

std::optional<LeadIn> MicrophoneLeadIn::take() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(mutex_);
    capture = std::exchange(current_, nullptr);
  }
  if (!capture) return std::nullopt;
  std::unique_lock lock(capture->mutex);
  capture->stop = true;
  // The wait releases the mutex, which the thread needs to add its last block. After take_wait the
  // samples present are taken as they are; there are none if the device is still opening.
  capture->ended_cv.wait_for(lock, options_.take_wait, [&capture] { return capture->ended; });
  LeadIn heard = std::move(capture->heard);
  // After a timeout the thread may still append to this vector, so it is put back into a known
  // empty state after the move.
  capture->heard.samples.clear();
  if (heard.samples.empty()) return std::nullopt;
  // What the first words of a start owe to the lead-in: how late it began to hear, how long the
  // page took to take it.
  log_line(fmt::format("recorder: {} heard from {} ms after the click, taken {} ms after it ({:.2f} s)",
                       options_.source_name, heard.started_at_ms - capture->begun_at_ms,
                       options_.now_ms() - capture->begun_at_ms,
                       double(heard.samples.size()) / std::max<uint32_t>(1, heard.sample_rate)));
  return heard;
}

void MicrophoneLeadIn::discard() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(mutex_);
    capture = std::exchange(current_, nullptr);
  }
  if (!capture) return;
  std::lock_guard lock(capture->mutex);
  capture->stop = true;
  capture->heard.samples.clear();
}

bool MicrophoneLeadIn::capturing() const {
  std::lock_guard lock(mutex_);
  return current_ != nullptr;
}

}  // namespace vorn::mic_capture
