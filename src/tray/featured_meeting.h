#pragma once
// The featured meeting that the idle tray menu offers as a one-click recording. The
// meetings subsystem keeps it up to date (its tracker writes FeaturedMeetingState and
// then posts the tray refresh); the tray only reads a copy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/core/time.h"

namespace vorn::tray {

struct FeaturedMeeting {
  std::optional<std::string> title;
  int64_t id = 0;
  // UTC, over every year the service's texts can name.
  WideTime start_at;
  std::optional<WideTime> end_at;
};

// The featured meeting, one of the program's services: built empty at start-up.
// Thread-safe; the lock is held only to copy or replace the meeting.
class FeaturedMeetingState {
 public:
  std::optional<FeaturedMeeting> get() const {
    std::lock_guard lock(mutex_);
    return meeting_;
  }
  void set(std::optional<FeaturedMeeting> meeting) {
    std::lock_guard lock(mutex_);
    meeting_ = std::move(meeting);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<FeaturedMeeting> meeting_;  // guarded by mutex_
};

// The meeting texts of the meetings subsystem, given to the tray icon when it is built.
// Without them the tray shows no label and no time range.
struct FeaturedMeetingTexts {
  // "{title} {relative start}" from the title, the start and the current time (UTC).
  std::function<std::string(const std::optional<std::string>& title, WideTime start, WideTime now)> label;
  // The clock times of the meeting in local time.
  std::function<std::string(WideTime start, std::optional<WideTime> end)> time_range;
};

}  // namespace vorn::tray
