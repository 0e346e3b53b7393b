/*
 * Turns a JSON reply into meeting summaries, picks the one to feature, and computes the bounds of
 * a local day. Parsing is lenient: an entry that is canceled or lacks a usable id or start is
 * dropped without failing the others. The pick works on such a list and a cache of end times kept
 * by the caller, and answers with an index, so the list must stay unchanged until that index is
 * used. The day bounds depend on neither.
 */
#include "src/tray_meeting/meeting_list.h"

#include <charconv>
#include <limits>

#include <date/tz.h>

#include "src/core/text.h"
#include "src/core/time.h"
#include "src/tray_meeting/unicode_text.h"

namespace vorn::tray_meeting {

namespace {

// Accepts an optional sign followed by ASCII digits and nothing else: "+7" gives 7, while "", "-",
// " 7" and "7.0" give nullopt.
std::optional<int64_t> decimal_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that "-9223372036854775808" fits.
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Fails for a magnitude beyond uint64_t; one that fits there but not in int64_t is caught by the
  // checks below.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64_t counterpart to negate, so the
    // minimum is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The pointer refers into `object` and lives no longer than that value. A key holding JSON null
// still yields a pointer, so callers must check the type.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<int64_t> json_i64(const json::Value* value) {
  if (!value) return std::nullopt;
  // Tested first because is_number_integer() holds for unsigned numbers too, and get<int64_t>()
  // does not check the range. Fractional numbers such as 7.5 match no branch and give nullopt.
  if (value->is_number_unsigned()) {
    auto v = value->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_string()) return decimal_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

// A missing or non-string status counts as not canceled. Case is folded for ASCII letters only, so
// " Cancelled " matches after trimming.
bool is_meeting_canceled(const json::Value& meeting) {
  const json::Value* status = member(meeting, "status");
  if (!status || !status->is_string()) return false;
  std::string folded = trim_white_space(status->get_ref<const std::string&>());
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded == "canceled" || folded == "cancelled";
}

std::optional<MeetingSummary> parse_meeting_summary(const json::Value& meeting) {
  auto id = json_i64(member(meeting, "id"));
  if (!id) return std::nullopt;
  const json::Value* start = member(meeting, "start_at");
  if (!start || !start->is_string()) return std::nullopt;
  auto start_at = parse_rfc3339_wide(start->get_ref<const std::string&>());
  if (!start_at) return std::nullopt;
  MeetingSummary summary;
  summary.id = *id;
  summary.start_at = *start_at;
  // Unlike the id and the start, the title is optional: a missing or non-string one does not
  // reject the meeting.
  if (const json::Value* title = member(meeting, "title"); title && title->is_string())
    summary.title = title->get<std::string>();
  return summary;
}

std::vector<MeetingSummary> parse_meeting_list(const json::Value& reply) {
  std::vector<MeetingSummary> out;
  const json::Value* meetings = member(reply, "meetings");
  // A malformed reply gives an empty list, the same as a reply without meetings. Otherwise the
  // reply's order is kept, which matters because the pick breaks ties by position.
  if (!meetings || !meetings->is_array()) return out;
  for (const json::Value& meeting : *meetings) {
    if (is_meeting_canceled(meeting)) continue;
    if (auto summary = parse_meeting_summary(meeting)) out.push_back(std::move(*summary));
  }
  return out;
}

// A running meeting beats any upcoming one, and among running ones the latest start wins. At
// 10:30, with 10:00 to 11:00, 10:15 to 10:45 and one starting at 11:00, the second is picked.
Pick pick_current_or_next(const std::vector<MeetingSummary>& list, const EndTimeCache& cache, Instant now) {
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const MeetingSummary& m = list[i];
    if (m.start_at > now) continue;
    auto cached = cache.find(m.id);
    // Without a known end a started meeting cannot be current, and having started it cannot be
    // next either. An end equal to `now` counts as over.
    if (cached == cache.end() || !cached->second || *cached->second <= now) continue;
    // ">=": of equal starts the later one in the list wins.
    if (!current || m.start_at >= list[*current].start_at) current = i;
  }
  if (current) return {Pick::Kind::kCurrent, *current};
  std::optional<std::size_t> next;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const MeetingSummary& m = list[i];
    // The exact complement of the first loop's test: a meeting starting right at `now` has started
    // and is not next.
    if (m.start_at <= now) continue;
    // "<": of equal starts the earlier one in the list wins.
    if (!next || m.start_at < list[*next].start_at) next = i;
  }
  if (next) return {Pick::Kind::kNext, *next};
  return {};
}

namespace {

enum class Occurrence { kEarlier, kLater };

using ClockTime = std::chrono::system_clock::time_point;

// The UTC instant of a local wall-clock time; nullopt when the clock skipped it.
std::optional<ClockTime> to_utc(const date::time_zone& zone, date::local_time<std::chrono::nanoseconds> local,
                                Occurrence which) {
  // Only the lookup uses whole seconds; the results below keep the fraction of `local`.
  date::local_info info = zone.get_info(date::floor<std::chrono::seconds>(local));
  switch (info.result) {
    case date::local_info::unique:
      return ClockTime(local.time_since_epoch() - info.first.offset);
    // If clocks go back from 3:00 at +2h to 2:00 at +1h, local 2:30 is 00:30 UTC the first time
    // and 01:30 UTC the second.
    case date::local_info::ambiguous: {
      // `first` is the offset in force before the clock went back: the earlier instant.
      const date::sys_info& chosen = which == Occurrence::kEarlier ? info.first : info.second;
      return ClockTime(local.time_since_epoch() - chosen.offset);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// The day is the zone's calendar day containing `now`, not the UTC day. With a constant offset of
// +2h it starts at 22:00 UTC the evening before.
std::pair<ClockTime, ClockTime> local_day_bounds(ClockTime now, const date::time_zone& zone) {
  using namespace std::chrono;
  auto local_now = zone.to_local(date::sys_time<nanoseconds>(now.time_since_epoch()));
  auto day = date::floor<date::days>(local_now);
  date::local_time<nanoseconds> first = day;
  // Built in wall-clock time and converted separately, so a day with a clock change comes out
  // shorter or longer than 24 hours in UTC.
  date::local_time<nanoseconds> last = day + hours(23) + minutes(59) + seconds(59) + milliseconds(999);
  // Taking the earlier start and the later end keeps a repeated hour at either edge inside the
  // day. A bound that the clock skipped has no UTC instant, and `now` stands in for it.
  ClockTime start = to_utc(zone, first, Occurrence::kEarlier).value_or(now);
  ClockTime end = to_utc(zone, last, Occurrence::kLater).value_or(now);
  return {start, end};
}

}  // namespace vorn::tray_meeting
