/*
 * Renders a meeting's title, relative start and clock times as short English texts. The label
 * joins a title part and a relative part; the range splits each end into 12-hour clock parts and
 * joins those. Nothing is stored: the current time, the zone and the offsets all come in as
 * arguments.
 */
#include "src/tray_meeting/labels.h"

#include <fmt/format.h>

#include <date/tz.h>

#include "src/tray_meeting/unicode_text.h"

namespace vorn::tray_meeting {

namespace {

constexpr std::size_t kTitleLimit = 10;  // scalar values kept before the ellipsis
constexpr char32_t kEllipsis = U'\u2026';

std::string title_part(const std::optional<std::string>& title) {
  // Trimming only decides whether the title is blank; leading spaces of other titles are kept and
  // count towards the limit.
  if (!title || trim_white_space(*title).empty()) return "Untitled meeting";
  std::u32string scalars = to_scalars(*title);
  // Counted in scalar values, not bytes, so the cut never splits a UTF-8 sequence. Ten scalars
  // stay whole; eleven become ten plus the ellipsis.
  if (scalars.size() <= kTitleLimit) return *title;
  std::u32string cut = scalars.substr(0, kTitleLimit);
  cut += kEllipsis;
  return to_utf8(cut);
}

std::string relative_part(WideTime start, WideTime now) {
  using namespace std::chrono;
  if (start <= now) return "now";
  // For example, 3599 s gives "in 59min", 5400 s "in 1h30min" and 25 hours "in 25h", as there is
  // no day unit.
  auto s = duration_cast<seconds>(start - now).count();  // the fraction dropped
  auto m = s / 60;
  if (s < 60) return "in <1min";
  if (s < 3600) return fmt::format("in {}min", m);
  auto h = m / 60, r = m % 60;
  return r == 0 ? fmt::format("in {}h", h) : fmt::format("in {}h{}min", h, r);
}

struct Clock12 {
  int hour = 12;  // 1..12
  int minute = 0;
  bool pm = false;
};

Clock12 clock_of(const LocalTime& t) {
  using namespace std::chrono;
  // Floors rather than truncates, so times before 1970 work too: -55 minutes falls in day -1 at
  // minute 1385, which is 11:05 PM.
  auto local = date::floor<minutes>(t.utc.time_since_epoch() + t.offset);
  auto in_day = local - date::floor<date::days>(local);
  int hour24 = static_cast<int>(duration_cast<hours>(in_day).count());
  int minute = static_cast<int>((in_day - hours(hour24)).count());
  return {hour24 % 12 == 0 ? 12 : hour24 % 12, minute, hour24 >= 12};
}

std::string hour_minute(const Clock12& c) { return fmt::format("{}:{:02}", c.hour, c.minute); }
std::string marker(const Clock12& c) { return c.pm ? "PM" : "AM"; }

}  // namespace

std::string featured_meeting_label(const std::optional<std::string>& title, WideTime start, WideTime now) {
  return title_part(title) + " " + relative_part(start, now);
}

LocalTime in_zone(WideTime utc, const date::time_zone& zone) {
  // The zone lookup takes whole seconds; the returned time keeps its fraction.
  date::sys_info info = zone.get_info(date::floor<std::chrono::seconds>(utc));
  return {utc, info.offset};
}

std::string format_meeting_time_range(const LocalTime& start, const std::optional<LocalTime>& end) {
  Clock12 from = clock_of(start);
  if (!end) return hour_minute(from) + " " + marker(from);
  Clock12 to = clock_of(*end);
  std::string tail = hour_minute(to) + " " + marker(to);
  if (from.pm == to.pm) return hour_minute(from) + " \u2013 " + tail;
  return hour_minute(from) + " " + marker(from) + " \u2013 " + tail;
}

}  // namespace vorn::tray_meeting
