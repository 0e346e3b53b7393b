#pragma once
// Scripted stand-ins for the audio interfaces, for unit tests. Thread-safe: a test
// scripts them while the capture thread or the monitor uses them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "src/audio/capture_sessions.h"
#include "src/audio/loopback_source.h"

namespace vorn::audio {

enum class LoopbackStep {
  kConnect,
  kFindDefaultOutput,
  kInitialize,
  kStart,
  kWait,
  kNextPacket,
  kReleasePacket,
  kStop
};

// One packet as the stream hands it out.
struct FakePacket {
  std::vector<float> samples;  // interleaved; the frame count is taken from `frames`
  uint64_t frames = 0;
  bool silent = false;
  bool null_data = false;  // hand out no data pointer although the packet is not silent

  // A packet of stereo frames from per-frame (left, right) values.
  static FakePacket stereo(const std::vector<std::pair<float, float>>& frames);
};

class FakeLoopbackSource final : public LoopbackSource {
 public:
  FakeLoopbackSource();
  ~FakeLoopbackSource() override;

  Result<std::unique_ptr<LoopbackStream>> connect() override;

  // The next call of `step` fails with `text`.
  void fail_next(LoopbackStep step, std::string text);
  // The next call of `step` throws, as a thread that ends abnormally would.
  void throw_next(LoopbackStep step);
  // connect() waits until release_connect(): a thread that never reports.
  void hold_connect();
  void release_connect();
  // Queued for the stream; handed out after start(), in order.
  void push(FakePacket packet);

  struct Record {
    int connects = 0;
    int starts = 0;
    int stops = 0;
    int streams_alive = 0;  // streams made and not yet destroyed
    int releases = 0;
    std::optional<StreamFormat> format;
    size_t queued = 0;  // packets not yet handed out
  };
  Record record() const;
  // Blocks the test until `done` holds for the record, or `limit` of real time passes;
  // false on the limit. The default only ends a hung test: no machine, however loaded or
  // slowed by the sanitizers, reaches it while the awaited step is on its way.
  bool wait_until(const std::function<bool(const Record&)>& done,
                  std::chrono::milliseconds limit = std::chrono::minutes(5)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeCaptureSessions final : public CaptureSessions {
 public:
  Result<std::vector<CaptureSession>> list() override;

  // What every following list() returns.
  void set(std::vector<CaptureSession> sessions);
  // Shorthand: these processes record, all active.
  void set_active(std::vector<uint32_t> process_ids);
  // The next list() fails with `text`.
  void fail_next(std::string text);
  int calls() const;

  // Without notices (the default) wait_for_change() answers kUnsupported, as where the
  // sound system tells nothing. With them it waits for notify(), interrupt() or its time.
  void enable_notices();
  // A change of the sessions: ends the wait under way, or the next one at once.
  void notify();
  // Waits (up to `limit`) until the n-th wait_for_change() since the start is under way.
  bool wait_for_wait(int n, std::chrono::milliseconds limit);
  ChangeWait wait_for_change(std::chrono::milliseconds timeout) override;
  void interrupt() override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CaptureSession> sessions_;  // guarded by mutex_
  std::optional<std::string> failure_;    // guarded by mutex_
  int calls_ = 0;                         // guarded by mutex_
  bool notices_ = false;                  // guarded by mutex_
  bool notified_ = false;                 // guarded by mutex_
  bool interrupted_ = false;              // guarded by mutex_
  int waits_ = 0;                         // guarded by mutex_: begun so far
  bool waiting_ = false;                  // guarded by mutex_
};

}  // namespace vorn::audio
