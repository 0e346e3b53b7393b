#pragma once
// The featured-meeting tracker behind the tray: with the cloud back end and a stored
// session, one task wakes every 60 s (the first tick at once, missed ticks delivered
// one after another), fetches the meetings of the local day every fifth tick, looks up
// the end of each started meeting once, stores the featured meeting in
// tray::FeaturedMeetingState and posts the tray refresh. A rejected session (401/403 or
// no token) clears the stored token and ends the task.
//
// Uses what its TrayMeetingManager is built with, and the runtime.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/shared_ref.h"
#include "src/core/task_slot.h"
#include "src/tray/featured_meeting.h"
#include "src/tray_meeting/meeting_list.h"
#include "src/tray_meeting/service_requests.h"

namespace date {
class time_zone;
}
namespace vorn {
class Runtime;
}
namespace vorn::tray {
class TrayIcon;
}

namespace vorn::tray_meeting {

inline constexpr std::chrono::seconds kTickPeriod{60};
inline constexpr unsigned kListEveryTicks = 5;

// What the tracker uses of the rest of the program. `zone` must outlive the manager (the tz
// database's zones live for the process).
struct TrayMeetingParts {
  std::function<std::string()> current_backend;  // the settings' back-end choice
  const date::time_zone& zone;                   // the local zone
  SharedRef<const cloud::CloudService> service;
  SharedRef<tray::FeaturedMeetingState> featured;
  SharedRef<tray::TrayIcon> tray;
};

// The tracker's slot, and what the tracker reads of the rest of the program. Thread-safe.
class TrayMeetingManager {
 public:
  explicit TrayMeetingManager(TrayMeetingParts parts) : parts_(std::move(parts)) {}

  std::string current_backend() const { return parts_.current_backend(); }
  const date::time_zone& zone() const { return parts_.zone; }
  const cloud::CloudService& service() const { return *parts_.service; }
  tray::FeaturedMeetingState& featured() const { return *parts_.featured; }
  tray::TrayIcon& tray() const { return *parts_.tray; }
  TaskSlot& slot() { return slot_; }

 private:
  const TrayMeetingParts parts_;
  TaskSlot slot_;
};

// `sync_featured_meeting_tracker`: with the back end exactly "morva" and a stored token
// (an empty one counts) the tracker is (re)started; otherwise it is stopped, the
// featured meeting emptied and a changed refresh posted. Any thread; never waits.
void sync_featured_meeting_tracker(Runtime& runtime, const SharedRef<TrayMeetingManager>& manager);

// The tracker task numbered `generation` in the manager's slot. Ends on a rejected
// session or when aborted.
boost::asio::awaitable<void> run_tray_meeting_orchestrator(SharedRef<TrayMeetingManager> manager, uint64_t generation);

// The end of meeting `id`: from the cache, else from its note (a successful look-up is
// cached, a usable end or not; a failed one is logged and not cached). Rejected when
// there is no token or the service refuses it.
boost::asio::awaitable<MeetingResult<std::optional<Instant>>> fetch_meeting_end_at(const cloud::CloudService& service,
                                                                                   EndTimeCache& cache, int64_t id);

// The local time zone: TZ when it names a zone of the database, else the system's zone,
// else UTC. The zones of the database live for the process.
const date::time_zone& local_time_zone();

// The featured-meeting texts of the tray (label and local time range in `zone`).
tray::FeaturedMeetingTexts featured_meeting_texts(const date::time_zone& zone);

}  // namespace vorn::tray_meeting
