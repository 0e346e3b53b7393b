#pragma once
// The meeting-start prompt: when another program starts using the microphone, the
// monitor starts one task that skips meetings the service's assistant joins (cloud back
// end), asks for the local models when they are missing (local back end), opens the
// meeting prompt with the current meeting's title, waits 10 s for the answer and, when
// the answer (or the default) is to record and nothing records, opens the recorder in
// automatic mode.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/json.h"
#include "src/core/shared_ref.h"
#include "src/host/app.h"
#include "src/mic_monitor/mic_monitor.h"

namespace vorn::cloud {
class CloudService;
}

namespace vorn::meeting_notifications {

inline constexpr std::chrono::seconds kPromptAnswerWait{10};
inline constexpr std::chrono::seconds kMeetingListWindow{7200};

class MeetingPromptDecision;

// What the task uses of the rest of the program; every callback must be set. The two
// posting callbacks queue their work on the UI thread and return at once.
struct MeetingStartDeps {
  SharedRef<const cloud::CloudService> service;
  SharedRef<MeetingPromptDecision> decision;
  std::function<std::string()> current_backend;
  std::function<bool()> local_models_ready;
  std::function<bool()> recording_active;
  std::function<void()> show_model_prompt;
  std::function<void()> open_automatic_recorder;
};

// The sending end of the waiting task's one-shot answer. Thread-safe; the lock is held only to swap, take or
// send.
class MeetingPromptDecision {
 public:
  struct Answer;  // one boolean, once (public for the waiting side)
  // Puts a new answer channel in; a channel still there is closed (its task stops waiting).
  std::shared_ptr<Answer> arm(boost::asio::any_io_executor executor);
  // Takes what the slot holds and closes it.
  void disarm();
  // Sends the user's answer to the waiting task, if any; otherwise nothing.
  void deliver(bool record);
  // Waits for the answer on `answer` for at most `limit` of `clock`; none on time-out or
  // when the channel was closed.
  static boost::asio::awaitable<std::optional<bool>> wait(Clock& clock, std::shared_ptr<Answer> answer,
                                                          Clock::Duration limit);

 private:
  std::mutex mutex_;
  // The waiting task owns its channel (and the strand in it): a slot that outlived the task
  // must not keep a strand of a runtime that has gone.
  std::weak_ptr<Answer> held_;  // guarded by mutex_
};

// The latest-starting meeting of the reply that is current at `now_ms` (from 5 minutes
// before its start to 60 minutes after), the last of equal starts, and what it says.
bool current_meeting_auto_join(const json::Value& reply, int64_t now_ms);
std::optional<std::string> current_meeting_title(const json::Value& reply, int64_t now_ms);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00", the fraction only when not zero.
std::string meeting_query_time(std::chrono::system_clock::time_point t);

// The task for one microphone start.
boost::asio::awaitable<void> prompt_meeting_start(host::App& app, std::shared_ptr<const MeetingStartDeps> deps,
                                                  bool record_by_default);

// The microphone monitor's action: one prompt_meeting_start task per start.
class MeetingStartPrompt final : public mic_monitor::MeetingStartAction {
 public:
  MeetingStartPrompt(host::App& app, MeetingStartDeps deps)
      : app_(app), deps_(std::make_shared<const MeetingStartDeps>(std::move(deps))) {}
  void prompt_meeting_start(bool default_decision) override;

 private:
  host::App& app_;
  std::shared_ptr<const MeetingStartDeps> deps_;
};

}  // namespace vorn::meeting_notifications
