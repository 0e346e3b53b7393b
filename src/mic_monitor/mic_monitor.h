#pragma once
// The microphone activity monitor: once a second it looks at which other programs
// record from the default microphone, runs the meeting-start action when such use
// lasts, and tells the recorder page to stop when it ends. While nothing uses the
// microphone and the detector is idle, no look can change anything until a record
// stream appears; where the sound server tells of its streams' changes the monitor
// then waits for that notice instead of asking every second (an idle program then
// wakes for nothing). Its questions and its wait run on the runtime's blocking
// workers: the sound server may take seconds to answer.
//
// One task for the life of the process, started by ensure_mic_monitor (the setup
// step and the command sync_auto_record). The settings switch does not stop it; it
// only sets what the meeting-start action does when the user does not answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/audio/capture_sessions.h"
#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/result.h"
#include "src/core/shared_ref.h"
#include "src/mic_monitor/detector.h"

namespace vorn {
class Runtime;
class StoreRegistry;
}  // namespace vorn

namespace vorn::mic_monitor {

// Sends one event to every window. Called on a runtime worker.
using EventSink = std::function<void(const std::string& event, json::Value payload)>;

inline constexpr const char* kAutoRecordStopEvent = "auto-record://stop";

// What the monitor asks of the open recording.
struct RecordingActivity {
  bool active = false;  // a recorder window is open
};

// The meeting-start action: asks the user whether to take notes and may open the
// recorder window as an automatic start. Must return at once (it runs as a task of
// its own that nobody awaits); `default_decision` applies when no answer comes.
class MeetingStartAction {
 public:
  virtual ~MeetingStartAction() = default;
  virtual void prompt_meeting_start(bool default_decision) = 0;
};

// Everything the monitor uses, wired by the shell; every member but is_own_process
// must be set. Every callback may be called on
// any runtime worker and must not wait on the user-interface thread.
struct MicMonitorDeps {
  SharedRef<audio::CaptureSessions> sessions;
  std::function<RecordingActivity()> recording;
  // read_auto_record_enabled of the application's settings store.
  std::function<bool()> auto_record_enabled;
  SharedRef<MeetingStartAction> meeting_start;
  EventSink emit;
  // Microphone users that are this program; default is_own_process_or_descendant.
  std::function<bool(uint32_t pid)> is_own_process;
};

// The monitor's state, one of the program's services: whether its task runs, and the
// re-arm request. Thread-safe.
class MicMonitorManager : public std::enable_shared_from_this<MicMonitorManager> {
 public:
  // Made through std::make_shared (the task shares the manager).
  explicit MicMonitorManager(MicMonitorDeps deps);

  // Starts the monitor task on `runtime`, sleeping on `clock`, unless it runs already.
  // Both must outlive the task (the runtime's stop ends it).
  void ensure_started(Runtime& runtime, Clock& clock);
  bool started() const;

  // Asks the monitor to forget its state at the start of its next cycle.
  void request_rearm() { rearm_requested_.exchange(true); }
  // Reads and clears the request (the monitor, once per cycle).
  bool take_rearm() { return rearm_requested_.exchange(false); }

  const MicMonitorDeps& deps() const { return deps_; }

 private:
  const MicMonitorDeps deps_;
  mutable std::mutex mutex_;
  bool started_ = false;  // guarded by mutex_; set once, never cleared
  std::atomic<bool> rearm_requested_{false};
};

// The monitor's own state: the detector and the cycle clock. Owned by the task.
class MicMonitor {
 public:
  static constexpr uint64_t kCycleMs = 1000;

  // Past this long without a notice the monitor looks anyway, in case the sound server
  // dropped one (a broken connection is noticed at once). Each look wakes the monitor's
  // threads and the server's; an idle program does little else.
  static constexpr std::chrono::milliseconds kLongestQuiet{300'000};

  explicit MicMonitor(std::shared_ptr<MicMonitorManager> manager);

  // One cycle without its sleep: re-arm, look, step the detector, act.
  DetectorAction cycle();
  // The same with the look on the runtime's blocking workers.
  asio::awaitable<DetectorAction> cycle_on(Runtime& runtime);
  // The clock moves on by one cycle (saturating).
  void tick();
  // Idle, and the last look found nobody using the microphone: only a new record
  // stream can change that.
  bool idle_and_unused() const;

  uint64_t clock_ms() const { return clock_ms_; }
  const MicActivityDetector& detector() const { return detector_; }

 private:
  void begin_cycle();
  ProcessIdSet look() const;
  DetectorAction finish_cycle(const ProcessIdSet& current);

  std::shared_ptr<MicMonitorManager> manager_;
  MicActivityDetector detector_;
  uint64_t clock_ms_ = 0;
  bool last_unused_ = false;
};

// Starts the monitor unless it runs (the setup step's task and sync_auto_record).
void ensure_mic_monitor(MicMonitorManager& manager, Runtime& runtime, Clock& clock);

// The task: a cycle, then one second's sleep on `clock` (or, while idle and nobody uses
// the microphone, the sound server's next notice), for ever.
asio::awaitable<void> run_mic_monitor(std::shared_ptr<MicMonitorManager> manager, Runtime& runtime, Clock& clock);

// The programs using the microphone now, without this program: active sessions with
// a process id other than 0 for which `is_own_process` is false. A failed listing
// counts as none.
ProcessIdSet active_capture_session_pids(audio::CaptureSessions& sessions,
                                         const std::function<bool(uint32_t pid)>& is_own_process);

// The setting from the application's "settings.json"; a store that cannot be opened
// counts as on.
bool read_auto_record_enabled(StoreRegistry& stores);

// The page commands.
// sync_auto_record: makes sure the monitor runs; reads no setting. Reply null.
Result<json::Value> sync_auto_record(MicMonitorManager& manager, Runtime& runtime, Clock& clock);
// request_mic_monitor_rearm: reply null.
Result<json::Value> request_mic_monitor_rearm(MicMonitorManager& manager);
// request_microphone_permission: this platform asks no permission, so the reply is false.
// The command still goes once through the blocking workers, where a platform that asks
// would wait for the user, so that it answers as a task like the other permission requests;
// that empty job failing changes nothing.
asio::awaitable<Result<json::Value>> request_microphone_permission(Runtime& runtime);

}  // namespace vorn::mic_monitor
