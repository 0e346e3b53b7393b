#include "src/mic_monitor/mic_monitor.h"

#include <limits>

#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/core/task_group.h"
#include "src/mic_monitor/own_process.h"

namespace vorn::mic_monitor {

namespace {

constexpr const char* kSettingsStore = "settings.json";
constexpr const char* kAutoRecordKey = "autoRecordEnabled";

void emit_stop(const EventSink& emit) {
  try {
    emit(kAutoRecordStopEvent, json::Value(nullptr));
  } catch (const std::exception&) {
    // A lost stop is dropped; the detector is already back in Idle.
  }
}

}  // namespace

MicMonitorManager::MicMonitorManager(MicMonitorDeps deps) : deps_(std::move(deps)) {}

void MicMonitorManager::ensure_started(Runtime& runtime, Clock& clock) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  runtime.spawn(run_mic_monitor(shared_from_this(), runtime, clock), "mic-monitor");
}

bool MicMonitorManager::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void ensure_mic_monitor(MicMonitorManager& manager, Runtime& runtime, Clock& clock) {
  manager.ensure_started(runtime, clock);
}

MicMonitor::MicMonitor(std::shared_ptr<MicMonitorManager> manager) : manager_(std::move(manager)) {}

DetectorAction MicMonitor::cycle() {
  begin_cycle();
  return finish_cycle(look());
}

asio::awaitable<DetectorAction> MicMonitor::cycle_on(Runtime& runtime) {
  begin_cycle();
  auto looking = runtime.blocking([this] { return look(); });
  const ProcessIdSet current = co_await std::move(looking);
  co_return finish_cycle(current);
}

void MicMonitor::begin_cycle() {
  if (manager_->take_rearm()) detector_.reset();
}

ProcessIdSet MicMonitor::look() const {
  const auto& deps = manager_->deps();
  auto is_own = deps.is_own_process ? deps.is_own_process : is_own_process_or_descendant;
  return active_capture_session_pids(*deps.sessions, is_own);
}

bool MicMonitor::idle_and_unused() const {
  return last_unused_ && detector_.state() == MicActivityDetector::State::kIdle;
}

DetectorAction MicMonitor::finish_cycle(const ProcessIdSet& current) {
  const auto& deps = manager_->deps();
  last_unused_ = current.empty();
  const auto recording = deps.recording();
  const auto action = detector_.step(clock_ms_, current, recording.active);
  if (action == DetectorAction::kStart) {
    deps.meeting_start->prompt_meeting_start(deps.auto_record_enabled());
  } else if (action == DetectorAction::kStop) {
    // Sent whatever runs now: the user who declined the prompt and then started a
    // recording by hand expects it to end with the meeting, and a page with nothing
    // open ignores the event.
    emit_stop(deps.emit);
  }
  return action;
}

void MicMonitor::tick() {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  clock_ms_ = clock_ms_ > max - kCycleMs ? max : clock_ms_ + kCycleMs;
}

namespace {

// Waits on a blocking worker for the sound server's next notice of a record stream; a
// member of the task group meanwhile, so that the quit ends the wait. Answers false
// where the sound server sends no notices and when the quit ended the wait (the
// monitor then sleeps as before, where the quit's cancellation finds it).
asio::awaitable<bool> wait_for_microphone_use(Runtime& runtime, std::shared_ptr<audio::CaptureSessions> sessions) {
  TaskGroup& group = runtime.tasks();
  TaskGroup::Member member = group.enter("mic-monitor-wait", [sessions] { sessions->interrupt(); });
  group.stop_if_stopping(member);
  auto waiting = runtime.blocking([&sessions] { return sessions->wait_for_change(MicMonitor::kLongestQuiet); });
  const audio::ChangeWait outcome = co_await std::move(waiting);
  co_return outcome == audio::ChangeWait::kChanged || outcome == audio::ChangeWait::kTimedOut;
}

}  // namespace

asio::awaitable<void> run_mic_monitor(std::shared_ptr<MicMonitorManager> manager, Runtime& runtime, Clock& clock) {
  std::shared_ptr<audio::CaptureSessions> sessions = manager->deps().sessions;
  MicMonitor monitor(std::move(manager));
  while (true) {
    auto cycling = monitor.cycle_on(runtime);
    co_await std::move(cycling);
    bool waited = false;
    if (monitor.idle_and_unused()) {
      auto waiting = wait_for_microphone_use(runtime, sessions);
      waited = co_await std::move(waiting);
    }
    if (!waited) co_await clock.sleep_for(std::chrono::milliseconds(MicMonitor::kCycleMs));
    monitor.tick();
  }
}

ProcessIdSet active_capture_session_pids(audio::CaptureSessions& sessions,
                                         const std::function<bool(uint32_t pid)>& is_own_process) {
  ProcessIdSet pids;
  auto listed = sessions.list();
  if (!listed) return pids;
  for (const auto& session : *listed) {
    if (!session.active || session.process_id == 0 || is_own_process(session.process_id)) continue;
    pids.insert(session.process_id);
  }
  return pids;
}

bool read_auto_record_enabled(StoreRegistry& stores) { return switched_on(stores, kSettingsStore, kAutoRecordKey); }

Result<json::Value> sync_auto_record(MicMonitorManager& manager, Runtime& runtime, Clock& clock) {
  ensure_mic_monitor(manager, runtime, clock);
  return json::Value(nullptr);
}

Result<json::Value> request_mic_monitor_rearm(MicMonitorManager& manager) {
  manager.request_rearm();
  return json::Value(nullptr);
}

asio::awaitable<Result<json::Value>> request_microphone_permission(Runtime& runtime) {
  try {
    co_await runtime.blocking([] {});
  } catch (const std::exception&) {
    // Only the wait can fail (the task cut off); the answer is false either way.
  }
  co_return json::Value(false);
}

}  // namespace vorn::mic_monitor
