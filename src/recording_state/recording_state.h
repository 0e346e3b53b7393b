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
#include <deque>
#include <mutex>
#include <optional>
#include <string>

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

  // A recording that began while the recorder window still saved the last one: its capture runs
  // (or ran, for a Stop before its window opened), and its window opens once those before it went.
  struct WaitingStart {
    std::optional<int64_t> meeting_id;
    std::optional<std::string> local_append_id;
    bool force_new = false;
    bool auto_started = false;
    std::optional<uint64_t> capture;
  };
  // Adds one after those waiting; true when none waited, so that the caller opens their windows.
  bool add_waiting_start(WaitingStart start);
  // The oldest waiting, taken for its window to open.
  std::optional<WaitingStart> take_waiting_start();
  // Ends the opening of waiting windows when none waits any more (true then); a start added
  // later is the caller's of add_waiting_start again.
  bool end_waiting_starts_if_none();
  // Starts wait for their windows, or the last one's window is being opened: the windows that go
  // meanwhile are older ones, whose going must not end them, and what their pages report is not
  // the tray's.
  bool successor_pending() const;

 private:
  mutable std::mutex active_mutex_;
  std::optional<bool> active_recording_;  // guarded by active_mutex_

  mutable std::mutex meeting_mutex_;
  std::optional<int64_t> meeting_id_;  // guarded by meeting_mutex_

  // A lone flag: no ordering against the fields above is needed.
  std::atomic<bool> recording_confirmed_{false};

  mutable std::mutex waiting_mutex_;
  std::deque<WaitingStart> waiting_;  // guarded by waiting_mutex_
  bool opening_waiting_ = false;      // guarded by waiting_mutex_
};

}  // namespace vorn::recording_state
