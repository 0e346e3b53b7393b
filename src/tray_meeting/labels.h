#pragma once
// The tray's texts of the featured meeting. Pure functions; thread-safe.
#include <chrono>
#include <optional>
#include <string>

#include "src/core/time.h"

namespace date {
class time_zone;
}

namespace vorn::tray_meeting {

// "{title} {relative start}": the title cut to 10 scalar values plus "…" (or "Untitled
// meeting" when absent or blank) and "now", "in <1min", "in {m}min", "in {h}h" or
// "in {h}h{m}min".
std::string featured_meeting_label(const std::optional<std::string>& title, WideTime start, WideTime now);

// A wall-clock time with the offset in force there: the local time is `utc + offset`
// (wide, so that no year a text can name overflows with its offset).
struct LocalTime {
  WideTime utc;
  std::chrono::seconds offset{0};
};
LocalTime in_zone(WideTime utc, const date::time_zone& zone);

// "9:05 AM", "9:05 – 10:00 AM" or "11:30 AM – 12:15 PM" (12-hour clock, seconds dropped;
// the start's marker left out when both markers agree).
std::string format_meeting_time_range(const LocalTime& start, const std::optional<LocalTime>& end);

}  // namespace vorn::tray_meeting
