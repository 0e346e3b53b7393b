/*
 * Keeps a background task holding notification sessions open while the setting is on and a session
 * token is stored. The sync function compares those two conditions with the manager's slot and
 * starts or stops the task; the task itself runs one session after another, with a growing pause
 * after failures, and gives up its slot when the token is rejected.
 */
#include "src/meeting_notifications/control.h"

#include <algorithm>

#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"

namespace vorn::meeting_notifications {

namespace {

constexpr std::string_view kLog = "meeting-notifications: ";

}  // namespace

bool meeting_notifications_enabled(host::App& app) {
  return switched_on(app.stores(), "settings.json", "meetingNotificationsEnabled");
}

void sync_meeting_notifications(host::App& app, const SharedRef<NotificationManager>& manager) {
  // Either condition failing stops the task, so signing out and switching the setting off take the
  // same path.
  if (!meeting_notifications_enabled(app) || !manager->service().load_session_token()) {
    manager->slot().stop();
    return;
  }
  // A running task goes on unchanged: each of its sessions reads the current token.
  manager->slot().start_if_empty([&app, &manager](uint64_t generation) {
    return TaskHandle::spawn(app.runtime().executor(), run_notification_orchestrator(app, manager, generation),
                             "meeting-notifications");
  });
}

void stop_notification_task(NotificationManager& manager) { manager.slot().stop(); }

boost::asio::awaitable<void> run_notification_orchestrator(host::App& app, SharedRef<NotificationManager> manager,
                                                           uint64_t generation) {
  // The manager, held by this frame, holds the service.
  const cloud::CloudService& service = manager->service();
  // Context and memory are made once, outside the loop, so what one session leaves in the memory
  // is there for the next.
  SessionContext context{service, app.notifier(), manager->options()};
  ChannelMemory memory;
  uint64_t backoff_seconds = 1;
  for (;;) {
    SessionOutcome outcome = co_await run_pusher_session(context, memory);
    // The wait is taken before the doubling below, so failures in a row wait 1, 2, 4 seconds and
    // so on up to the cap. A closed session waits 1 second and resets the series, so a failure
    // right after it waits 2.
    uint64_t wait_seconds = backoff_seconds;
    switch (outcome.kind) {
      case SessionOutcome::Kind::kClosed:
        backoff_seconds = 1;
        wait_seconds = 1;
        break;
      case SessionOutcome::Kind::kFailed:
        log_error(kLog, "session error: " + outcome.message);
        break;
      case SessionOutcome::Kind::kRejected:
        log_error(kLog, "session invalid; clearing token and stopping orchestrator");
        (void)service.clear_session_token();
        // The token is cleared before the slot is released, so a later sync does not start a new
        // task on the rejected token.
        manager->slot().release(generation);
        co_return;
    }
    Clock::Duration wait = std::chrono::seconds(wait_seconds);
    co_await manager->scheduler().sleep_for(wait);
    backoff_seconds = std::min(backoff_seconds * 2, kLongestBackoffSeconds);
  }
}

}  // namespace vorn::meeting_notifications
