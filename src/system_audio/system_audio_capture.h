#pragma once
// The capture slot of system audio: at most one loopback capture thread at a time,
// started with a handshake and stopped by joining it.
//
// One object per application (a member of the application's context, not a global).
// Any thread may call start() and stop(); both block their caller, so the shell runs
// them where blocking is allowed (the runtime's blocking workers).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "src/audio/loopback_source.h"
#include "src/core/json.h"
#include "src/core/task_group.h"
#include "src/system_audio/channels.h"
#include "src/system_audio/loopback_thread.h"

namespace vorn::system_audio {

// Linux keeps the first 15 characters of a thread's name.
inline constexpr const char* kCaptureThreadName = "vorn-wasapi-loopback";

class SystemAudioCapture {
 public:
  struct Options {
    CaptureOptions capture;
    // How long start() waits for the thread to report its start-up.
    std::chrono::milliseconds init_timeout{5000};
  };

  // Each capture thread is a member of `tasks` while it runs, so the quit tells it to stop
  // (and waits for it within its bound) like any other thread; one let go after a start-up
  // time-out is handed to the group, which joins it once it ends. `tasks` must outlive
  // the capture.
  SystemAudioCapture(std::shared_ptr<audio::LoopbackSource> source, TaskGroup& tasks);
  SystemAudioCapture(std::shared_ptr<audio::LoopbackSource> source, TaskGroup& tasks, Options options);
  // Stops and joins a running thread.
  ~SystemAudioCapture();
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  // Starts the capture thread, which sends every chunk through `emit`, and returns
  // once the thread has reported its start-up or the time-out passed. The slot stays
  // locked throughout, so a concurrent start or stop waits. Failures:
  // "System audio capture already running", "start WASAPI capture thread: {}", the
  // thread's own start-up error unchanged, "WASAPI capture initialization timed out: {}".
  Status start(EventSink emit);
  // Tells the thread to stop and joins it; success when nothing runs. No event of that
  // thread is sent after this returns. Fails only with "WASAPI capture thread panicked";
  // an error the thread met while capturing was logged by the thread.
  Status stop();

  // The slot holds a thread (running, or ended by an error and not yet reaped).
  bool holds_thread() const;
  // The slot holds a thread that has not ended.
  bool running() const;

 private:
  // What the thread tells the slot about its end.
  struct ThreadEnd {
    std::atomic<bool> finished{false};
    std::atomic<bool> panicked{false};
  };
  struct Running {
    StopSender stop;
    std::thread thread;
    std::shared_ptr<ThreadEnd> end;
  };

  // Starts the thread; fails with "start WASAPI capture thread: {}".
  Result<std::thread> spawn(EventSink emit, StopReceiver stop, InitSender init, std::shared_ptr<ThreadEnd> end,
                            TaskGroup::Member member);

  const std::shared_ptr<audio::LoopbackSource> source_;
  TaskGroup& tasks_;
  const Options options_;
  mutable std::mutex mutex_;
  std::optional<Running> slot_;  // guarded by mutex_
};

// The page commands; both reply JSON null.
Result<json::Value> start_system_audio_capture(SystemAudioCapture& capture, EventSink emit);
Result<json::Value> stop_system_audio_capture(SystemAudioCapture& capture);

}  // namespace vorn::system_audio
