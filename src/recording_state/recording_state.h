#pragma once
// The one record through which the back end knows whether a recording is under way.
//
// The recording itself runs in the recorder window's page; the back end only learns that
// the recorder window was opened (begin), that the page reports capture running or ended
// (set_tray_recording) and that the window went away (clear). The tray, the vault folder
// choice, the microphone monitor, the pill watcher and the meeting-start action ask it.
//
// One instance per application, built with the program's services at start-up and never
// replaced. Every operation is short, may be called from any thread and waits only on
// the record's own mutexes, which are never held together.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vorn::recording_state {

class RecordingState {
 public:
  // A recorder window opened: marks the record open (started automatically or not) for
  // the meeting (absent stays absent) and unconfirmed.
  void begin(bool auto_started, std::optional<int64_t> meeting_id);
  // Back to idle: no recorder window, no meeting, not confirmed.
  void clear();

  // True while a recorder window is open, whatever way it was started.
  bool is_active() const;
  // Present only for an open recording with a meeting.
  std::optional<int64_t> active_meeting_id() const;
  // Absent when idle; else whether the open recording was started automatically.
  std::optional<bool> active_recording() const;

  // Whether the recorder page has reported that capture runs (read by the pill watcher).
  bool recording_confirmed() const { return recording_confirmed_.load(); }
  void confirm_recording() { recording_confirmed_.store(true); }

  // A new recording has begun while the recorder window still saves the last one: its capture
  // runs, and the window that goes next is the old one, whose going must not end it.
  bool successor_pending() const { return successor_pending_.load(); }
  void set_successor_pending(bool pending) { successor_pending_.store(pending); }

 private:
  mutable std::mutex active_mutex_;
  std::optional<bool> active_recording_;  // guarded by active_mutex_

  mutable std::mutex meeting_mutex_;
  std::optional<int64_t> meeting_id_;  // guarded by meeting_mutex_

  // A lone flag: no ordering against the fields above is needed.
  std::atomic<bool> recording_confirmed_{false};
  std::atomic<bool> successor_pending_{false};
};

}  // namespace vorn::recording_state
