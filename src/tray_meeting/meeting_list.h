#pragma once
// Reading the service's meeting list and choosing the featured meeting, and the bounds of
// the local day that the list is asked for. Pure functions; thread-safe.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/core/json.h"
#include "src/core/time.h"
#include "src/tray/featured_meeting.h"

namespace date {
class time_zone;
}

namespace vorn::tray_meeting {

// Meeting times: the service may name any year an RFC 3339 text can write.
using Instant = WideTime;

struct MeetingSummary {
  std::optional<std::string> title;  // as sent, untrimmed
  int64_t id = 0;
  Instant start_at;  // UTC
};

// Meeting id → its end (none: the note has no usable end). Only successful look-ups.
using EndTimeCache = std::map<int64_t, std::optional<Instant>>;

// An integer member: a JSON integer within the signed 64-bit range, or a text of an
// optional sign and one or more ASCII digits within that range; anything else is none
// (15.0, 1e2, " 1", "4.2", "", a boolean, null).
std::optional<int64_t> json_i64(const json::Value* value);

// status "canceled" or "cancelled", after trimming white space and folding A-Z.
bool is_meeting_canceled(const json::Value& meeting);
// None without a usable id or start_at; a title that is not a text is absent.
std::optional<MeetingSummary> parse_meeting_summary(const json::Value& meeting);
// The `meetings` array without canceled or unreadable meetings, in reply order; empty
// when there is no such array.
std::vector<MeetingSummary> parse_meeting_list(const json::Value& reply);

// Which meeting of the list to feature.
struct Pick {
  enum class Kind { kNone, kCurrent, kNext };
  Kind kind = Kind::kNone;
  std::size_t index = 0;  // into the list, for kCurrent and kNext
};
// The current meeting (started, not after now, with a cached end after now; the latest
// start, the last of equal starts), else the next one (start after now; the earliest,
// the first of equal starts), else none.
Pick pick_current_or_next(const std::vector<MeetingSummary>& list, const EndTimeCache& cache, Instant now);

// The local day of `now` in `zone` as UTC instants: 00:00:00.000 (the earlier one when
// it occurs twice) and 23:59:59.999 (the later one); either is `now` itself when that
// local time does not exist.
// (The day of the clock's own now: the clock's time points.)
std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> local_day_bounds(
    std::chrono::system_clock::time_point now, const date::time_zone& zone);

}  // namespace vorn::tray_meeting
