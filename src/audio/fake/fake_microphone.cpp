/*
 * Feeds scripted sound to the code that records the microphone. The queue, the scripted errors and
 * the counters live in the source under its one mutex, and the streams hold only a reference to
 * it, so the source must outlive them. Blocks therefore wait in the source even while no stream is
 * open, and a later stream reads what an earlier one left.
 */
#include "src/audio/fake/fake_microphone.h"

namespace vorn::audio {

class FakeMicrophoneStream final : public MicrophoneStream {
 public:
  explicit FakeMicrophoneStream(FakeMicrophoneSource& source) : source_(source) {}
  ~FakeMicrophoneStream() override {
    std::lock_guard lock(source_.mutex_);
    --source_.alive_;
  }

  Status read(std::vector<int16_t>& out, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(source_.mutex_);
    ++source_.reads_since_handed_;
    // Checked only as a read begins. The stall has no time limit, and `timeout` starts to run only
    // after resume_reads().
    if (source_.stalled_) {
      ++source_.stalled_reads_;
      source_.pushed_.wait(lock, [this] { return !source_.stalled_; });
      --source_.stalled_reads_;
    }
    source_.pushed_.wait_for(lock, timeout,
                             [this] { return !source_.pending_.empty() || source_.read_failure_.has_value(); });
    // A scripted failure goes before queued blocks, which stay for the next read. It is used up
    // here, so that read works again.
    if (source_.read_failure_) {
      std::string text = *source_.read_failure_;
      source_.read_failure_.reset();
      return fail(text);
    }
    if (source_.pending_.empty()) return ok();
    const std::vector<int16_t>& next = source_.pending_.front();
    out.insert(out.end(), next.begin(), next.end());
    source_.pending_.pop_front();
    // Lets all_used() tell a block handed out from one the reader is done with: after the last
    // block this is 0 and the answer false; the next read makes it 1 and the answer true.
    source_.reads_since_handed_ = 0;
    return ok();
  }

 private:
  FakeMicrophoneSource& source_;
};

Result<std::unique_ptr<MicrophoneStream>> FakeMicrophoneSource::open(const MicrophoneFormat& format) {
  std::lock_guard lock(mutex_);
  ++opens_;
  format_ = format;
  // Copied, not used up, so it lasts until accept_opens(). A text from fail_open() stays set
  // meanwhile and fails the first open() after that.
  if (refusal_) return fail(*refusal_);
  if (open_failure_) {
    std::string text = *open_failure_;
    open_failure_.reset();
    return fail(text);
  }
  ++alive_;
  return std::unique_ptr<MicrophoneStream>(new FakeMicrophoneStream(*this));
}

void FakeMicrophoneSource::push(std::vector<int16_t> samples) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(samples));
  }
  pushed_.notify_all();
}

void FakeMicrophoneSource::fail_open(std::string text) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(text);
}

void FakeMicrophoneSource::refuse_opens(std::string text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

void FakeMicrophoneSource::accept_opens() {
  std::lock_guard lock(mutex_);
  refusal_.reset();
}

void FakeMicrophoneSource::break_stream(std::string text) {
  {
    std::lock_guard lock(mutex_);
    read_failure_ = std::move(text);
  }
  pushed_.notify_all();
}

void FakeMicrophoneSource::stall_reads() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void FakeMicrophoneSource::resume_reads() {
  {
    std::lock_guard lock(mutex_);
    stalled_ = false;
  }
  pushed_.notify_all();
}

bool FakeMicrophoneSource::a_read_stalls() const {
  std::lock_guard lock(mutex_);
  return stalled_reads_ > 0;
}

size_t FakeMicrophoneSource::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool FakeMicrophoneSource::all_used() const {
  std::lock_guard lock(mutex_);
  return pending_.empty() && reads_since_handed_ > 0;
}

int FakeMicrophoneSource::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

int FakeMicrophoneSource::streams_alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

MicrophoneFormat FakeMicrophoneSource::format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

}  // namespace vorn::audio
