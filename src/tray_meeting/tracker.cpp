#include "src/tray_meeting/tracker.h"

#include <cstdlib>

#include <fmt/format.h>

#include <date/tz.h>

#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/core/time.h"
#include "src/tray/tray.h"
#include "src/tray_meeting/labels.h"

namespace vorn::tray_meeting {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kLog = "tray-meeting: ";
constexpr const char* kCloudBackend = "morva";

// What one tracker task keeps between ticks.
struct TrackerState {
  std::vector<MeetingSummary> list;
  EndTimeCache cache;
  unsigned countdown = 0;  // ticks until the next list fetch
};

void set_featured(const TrayMeetingManager& manager, std::optional<tray::FeaturedMeeting> meeting) {
  manager.featured().set(std::move(meeting));
}

void post_refresh(const TrayMeetingManager& manager, bool changed) {
  tray::post_tray_featured_refresh(manager.tray(), changed);
}

bool same(const std::optional<tray::FeaturedMeeting>& a, const std::optional<tray::FeaturedMeeting>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->title == b->title && a->id == b->id && a->start_at == b->start_at && a->end_at == b->end_at;
}

// Stores the new value; returns whether it differs from the stored one.
bool store_featured(const TrayMeetingManager& manager, std::optional<tray::FeaturedMeeting> meeting) {
  tray::FeaturedMeetingState& featured = manager.featured();
  // Only this task writes while it runs, so a read followed by a write compares fairly.
  bool changed = !same(featured.get(), meeting);
  featured.set(std::move(meeting));
  return changed;
}

// The stop after a rejected session: the token goes, the task leaves the slot (only while
// the slot still holds it) and the tray forgets the meeting.
void stop_rejected(TrayMeetingManager& manager, const cloud::CloudService& service, uint64_t generation) {
  log_error(kLog, "session invalid; clearing token and stopping orchestrator");
  (void)service.clear_session_token();
  manager.slot().release(generation);
  set_featured(manager, std::nullopt);
  post_refresh(manager, true);
}

enum class Step { kGoOn, kRejected };

// The list, fetched when the countdown is due; the old list stays on failure.
awaitable<Step> refresh_list(const cloud::CloudService& service, const date::time_zone& zone, TrackerState& state) {
  if (state.countdown != 0) co_return Step::kGoOn;
  state.countdown = kListEveryTicks;
  auto token = service.load_session_token();
  if (!token) co_return Step::kRejected;
  auto [start, end] = local_day_bounds(service.clock().now(), zone);
  std::string status_path = "/meetings";
  auto request = fetch_meetings_in_range(service, start, end, *token);
  auto reply = co_await checked_within(service, std::move(request), status_path);
  if (reply) {
    state.list = parse_meeting_list(*reply);
  } else if (reply.error().is_rejected()) {
    co_return Step::kRejected;
  } else {
    log_error(kLog, "list fetch failed: " + reply.error().message);
  }
  co_return Step::kGoOn;
}

// One pass after the tick: list, end times of started meetings, selection, store, refresh.
awaitable<Step> tick(const TrayMeetingManager& manager, const cloud::CloudService& service, const date::time_zone& zone,
                     TrackerState& state) {
  if (co_await refresh_list(service, zone, state) == Step::kRejected) co_return Step::kRejected;
  --state.countdown;
  const Instant now = service.clock().now();
  for (const MeetingSummary& meeting : state.list) {
    if (meeting.start_at > now) continue;
    auto end = co_await fetch_meeting_end_at(service, state.cache, meeting.id);
    if (!end) co_return Step::kRejected;
  }
  std::optional<tray::FeaturedMeeting> featured;
  Pick pick = pick_current_or_next(state.list, state.cache, now);
  if (pick.kind != Pick::Kind::kNone) {
    const MeetingSummary& m = state.list[pick.index];
    std::optional<Instant> end_at;
    if (pick.kind == Pick::Kind::kCurrent) {
      end_at = state.cache.at(m.id);
    } else {
      auto end = co_await fetch_meeting_end_at(service, state.cache, m.id);
      if (!end) co_return Step::kRejected;
      end_at = *end;
    }
    featured = tray::FeaturedMeeting{m.title, m.id, m.start_at, end_at};
  }
  bool changed = store_featured(manager, std::move(featured));
  post_refresh(manager, changed);
  co_return Step::kGoOn;
}

}  // namespace

void sync_featured_meeting_tracker(Runtime& runtime, const SharedRef<TrayMeetingManager>& manager) {
  if (manager->current_backend() == kCloudBackend && manager->service().load_session_token()) {
    // The old task's list and cache go with it; the new one fetches at once. The featured
    // meeting stays until the new task's first pass replaces it.
    manager->slot().restart([&runtime, &manager](uint64_t generation) {
      return TaskHandle::spawn(runtime.executor(), run_tray_meeting_orchestrator(manager, generation), "tray-meeting");
    });
    return;
  }
  manager->slot().stop();
  set_featured(*manager, std::nullopt);
  post_refresh(*manager, true);
}

awaitable<void> run_tray_meeting_orchestrator(SharedRef<TrayMeetingManager> manager, uint64_t generation) {
  // The manager, held by this frame, holds the service.
  const cloud::CloudService& service = manager->service();
  const date::time_zone& zone = manager->zone();
  Clock& clock = service.clock();
  TrackerState state;
  // Due times advance by whole periods, so ticks missed while the machine slept or a pass
  // ran long come one after another without waiting.
  Clock::SteadyTime due = clock.steady_now();
  for (;;) {
    co_await clock.sleep_until(due);
    due += kTickPeriod;
    if (co_await tick(*manager, service, zone, state) == Step::kRejected) {
      stop_rejected(*manager, service, generation);
      co_return;
    }
  }
}

awaitable<MeetingResult<std::optional<Instant>>> fetch_meeting_end_at(const cloud::CloudService& service,
                                                                      EndTimeCache& cache, int64_t id) {
  if (auto cached = cache.find(id); cached != cache.end()) co_return cached->second;
  auto token = service.load_session_token();
  if (!token) co_return std::unexpected(MeetingRequestError::rejected());
  std::string status_path = fmt::format("/meeting-notes/{}", id);
  auto request = fetch_meeting_note(service, id, *token);
  auto note = co_await checked_within(service, std::move(request), status_path);
  if (!note) {
    if (note.error().is_rejected()) co_return std::unexpected(MeetingRequestError::rejected());
    // Not cached: the next pass asks again, and meanwhile the meeting shows without an end.
    log_error(kLog, "end_at fetch failed (start-only display): " + note.error().message);
    co_return std::optional<Instant>();
  }
  std::optional<Instant> end;
  if (note->is_object()) {
    auto it = note->find("end_at");
    if (it != note->end() && it->is_string()) end = parse_rfc3339_wide(it->get_ref<const std::string&>());
  }
  cache[id] = end;
  co_return end;
}

const date::time_zone& local_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    try {
      return *date::locate_zone(name);
    } catch (const std::exception&) {
    }
  }
  try {
    return *date::current_zone();
  } catch (const std::exception&) {
    return *date::locate_zone("UTC");
  }
}

tray::FeaturedMeetingTexts featured_meeting_texts(const date::time_zone& zone) {
  tray::FeaturedMeetingTexts texts;
  texts.label = &featured_meeting_label;
  texts.time_range = [&zone](Instant start, std::optional<Instant> end) {
    std::optional<LocalTime> local_end;
    if (end) local_end = in_zone(*end, zone);
    return format_meeting_time_range(in_zone(start, zone), local_end);
  };
  return texts;
}

}  // namespace vorn::tray_meeting
