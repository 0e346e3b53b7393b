/*
 * Plays the sound system for tests: a test scripts failures, packets and sessions, and the code
 * under test meets them when it calls. The loopback source and the streams it connects share one
 * State under one mutex, so what a stream does shows in the Record that a test reads or waits for.
 * Stream calls hold that mutex through a Step and ask script() for a one-time error or exception.
 * The capture sessions stand apart, with a mutex and condition variable that serve both the
 * waiting monitor and the waiting test.
 */
#include "src/audio/fake/fake_audio.h"

#include <stdexcept>

namespace vorn::audio {

// Owned jointly by the source and its streams, so a stream destroyed after the source can still
// lower streams_alive.
struct FakeLoopbackSource::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<LoopbackStep, std::string> failures;  // guarded by mutex
  std::map<LoopbackStep, bool> throws;           // guarded by mutex
  bool holding_connect = false;                  // guarded by mutex
  std::deque<FakePacket> queue;                  // guarded by mutex
  Record record;                                 // guarded by mutex

  // Holds the lock for one step and wakes every waiter after it.
  class Step {
   public:
    explicit Step(State& state) : state_(state), lock_(state.mutex) {}
    // Unlocks first, so a woken thread need not wait for this one to let go of the mutex. It also
    // runs when script() throws, so a scripted exception leaves the mutex free.
    ~Step() {
      lock_.unlock();
      state_.changed.notify_all();
    }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    State& state_;
    std::unique_lock<std::mutex> lock_;
  };

  // Applies the script for one call of `step`; the lock is held.
  Status script(LoopbackStep step) {
    // A throw goes before a failure set for the same step and leaves that failure in place: with
    // both scripted, the first call throws, the second fails and the third succeeds. Each entry is
    // erased as it is used.
    if (auto it = throws.find(step); it != throws.end()) {
      throws.erase(it);
      throw std::runtime_error("scripted throw");
    }
    if (auto it = failures.find(step); it != failures.end()) {
      auto text = std::move(it->second);
      failures.erase(it);
      return fail(std::move(text));
    }
    return ok();
  }
};

namespace {

class FakeLoopbackStream final : public LoopbackStream {
 public:
  explicit FakeLoopbackStream(std::shared_ptr<FakeLoopbackSource::State> state) : state_(std::move(state)) {}
  ~FakeLoopbackStream() override {
    FakeLoopbackSource::State::Step guard(*state_);
    --state_->record.streams_alive;
  }

  Status find_default_output() override { return step(LoopbackStep::kFindDefaultOutput); }

  Status initialize(const StreamFormat& format) override {
    FakeLoopbackSource::State::Step guard(*state_);
    state_->record.format = format;
    return state_->script(LoopbackStep::kInitialize);
  }

  Status start() override {
    FakeLoopbackSource::State::Step guard(*state_);
    auto result = state_->script(LoopbackStep::kStart);
    if (result) {
      ++state_->record.starts;
      running_ = true;
    }
    return result;
  }

  Status stop() override {
    FakeLoopbackSource::State::Step guard(*state_);
    // Counted and no longer running before the script is asked, so a stop that fails or throws has
    // still taken effect.
    ++state_->record.stops;
    running_ = false;
    return state_->script(LoopbackStep::kStop);
  }

  Result<WaitStatus> wait(std::chrono::milliseconds timeout) override {
    FakeLoopbackSource::State::Step guard(*state_);
    auto& lock = guard.lock();
    if (auto scripted = state_->script(LoopbackStep::kWait); !scripted) return fail(scripted.error());
    auto ready = [this] { return running_ && !state_->queue.empty(); };
    // Woken at once by push(); otherwise the whole timeout passes, as on a quiet device.
    if (!state_->changed.wait_for(lock, timeout, ready)) return WaitStatus::kTimedOut;
    return WaitStatus::kReady;
  }

  Result<std::optional<Packet>> next_packet() override {
    FakeLoopbackSource::State::Step guard(*state_);
    if (auto scripted = state_->script(LoopbackStep::kNextPacket); !scripted) return fail(scripted.error());
    if (!running_ || state_->queue.empty()) return std::optional<Packet>();
    // Kept in the stream because the Packet only points at the samples, which must outlive this
    // call. They stay until the next packet replaces them; release_packet() merely counts.
    current_ = std::move(state_->queue.front());
    state_->queue.pop_front();
    const void* data = current_.silent || current_.null_data ? nullptr : current_.samples.data();
    return std::optional<Packet>(Packet{data, current_.frames, current_.silent});
  }

  Status release_packet() override {
    FakeLoopbackSource::State::Step guard(*state_);
    ++state_->record.releases;
    return state_->script(LoopbackStep::kReleasePacket);
  }

 private:
  Status step(LoopbackStep which) {
    FakeLoopbackSource::State::Step guard(*state_);
    return state_->script(which);
  }

  std::shared_ptr<FakeLoopbackSource::State> state_;
  FakePacket current_;  // the packet handed out last; its samples back the Packet
  bool running_ = false;
};

}  // namespace

// Counts frames as pairs, not floats: {{0.1, 0.2}, {0.3, 0.4}} gives frames = 2 and the four
// samples 0.1, 0.2, 0.3, 0.4.
FakePacket FakePacket::stereo(const std::vector<std::pair<float, float>>& frames) {
  FakePacket packet;
  packet.frames = frames.size();
  for (auto [left, right] : frames) {
    packet.samples.push_back(left);
    packet.samples.push_back(right);
  }
  return packet;
}

FakeLoopbackSource::FakeLoopbackSource() : state_(std::make_shared<State>()) {}
FakeLoopbackSource::~FakeLoopbackSource() { release_connect(); }

Result<std::unique_ptr<LoopbackStream>> FakeLoopbackSource::connect() {
  State::Step guard(*state_);
  // The wait gives up the mutex, so release_connect() can clear the flag. A held call is not yet
  // in connects; one that then fails is, but it adds nothing to streams_alive.
  state_->changed.wait(guard.lock(), [this] { return !state_->holding_connect; });
  ++state_->record.connects;
  if (auto scripted = state_->script(LoopbackStep::kConnect); !scripted) return fail(scripted.error());
  ++state_->record.streams_alive;
  return std::unique_ptr<LoopbackStream>(new FakeLoopbackStream(state_));
}

void FakeLoopbackSource::fail_next(LoopbackStep step, std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->failures[step] = std::move(text);
}

void FakeLoopbackSource::throw_next(LoopbackStep step) {
  std::lock_guard lock(state_->mutex);
  state_->throws[step] = true;
}

void FakeLoopbackSource::hold_connect() {
  std::lock_guard lock(state_->mutex);
  state_->holding_connect = true;
}

void FakeLoopbackSource::release_connect() {
  {
    std::lock_guard lock(state_->mutex);
    state_->holding_connect = false;
  }
  state_->changed.notify_all();
}

void FakeLoopbackSource::push(FakePacket packet) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(packet));
  }
  state_->changed.notify_all();
}

FakeLoopbackSource::Record FakeLoopbackSource::record() const {
  std::lock_guard lock(state_->mutex);
  Record copy = state_->record;
  copy.queued = state_->queue.size();
  return copy;
}

bool FakeLoopbackSource::wait_until(const std::function<bool(const Record&)>& done,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The mutex is held while `done` runs, so `done` must look only at the record it is given: a
  // call back into this source would lock the same mutex twice.
  return state_->changed.wait_for(lock, limit, [&] {
    Record copy = state_->record;
    copy.queued = state_->queue.size();
    return done(copy);
  });
}

Result<std::vector<CaptureSession>> FakeCaptureSessions::list() {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failure_) {
    auto text = std::move(*failure_);
    failure_.reset();
    return fail(std::move(text));
  }
  return sessions_;
}

// Wakes nobody: a wait under way ends only when notify() is called as well.
void FakeCaptureSessions::set(std::vector<CaptureSession> sessions) {
  std::lock_guard lock(mutex_);
  sessions_ = std::move(sessions);
}

void FakeCaptureSessions::set_active(std::vector<uint32_t> process_ids) {
  std::vector<CaptureSession> sessions;
  for (auto pid : process_ids) sessions.push_back(CaptureSession{pid, true});
  set(std::move(sessions));
}

void FakeCaptureSessions::fail_next(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

int FakeCaptureSessions::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCaptureSessions::enable_notices() {
  std::lock_guard lock(mutex_);
  notices_ = true;
}

void FakeCaptureSessions::notify() {
  std::lock_guard lock(mutex_);
  notified_ = true;
  // Wakes all, because a test in wait_for_wait() may sleep on the same condition variable as the
  // monitor, and waking one could pick the wrong thread.
  changed_.notify_all();
}

bool FakeCaptureSessions::wait_for_wait(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The wait must still be running: for n = 2, one finished wait and a second under way will do,
  // but two finished ones will not.
  return changed_.wait_for(lock, limit, [this, n] { return waiting_ && waits_ >= n; });
}

ChangeWait FakeCaptureSessions::wait_for_change(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!notices_) return ChangeWait::kUnsupported;
  ++waits_;
  waiting_ = true;
  changed_.notify_all();
  bool ended = changed_.wait_for(lock, timeout, [this] { return notified_ || interrupted_; });
  waiting_ = false;
  // An interrupt wins over a notice and is never cleared, so later waits end at once too.
  if (interrupted_) return ChangeWait::kInterrupted;
  // Uses up the notice: several notify() calls before a wait end that one wait only. After a
  // timeout the flag is already false.
  notified_ = false;
  return ended ? ChangeWait::kChanged : ChangeWait::kTimedOut;
}

void FakeCaptureSessions::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  changed_.notify_all();
}

}  // namespace vorn::audio
