#pragma once
// The notification channel's one task: it follows the setting `meetingNotificationsEnabled`
// (only the boolean false turns it off) and the presence of a stored session, runs one
// channel session after another with a back-off of 1, 2, 4, … 30 s between failed ones
// (1 s after a closed one), and ends for good on a rejected session, clearing the token.
//
// Uses the cloud client its NotificationManager is built with; of the application the
// settings store, the notifier and the runtime.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/shared_ref.h"
#include "src/core/task_slot.h"
#include "src/host/app.h"
#include "src/meeting_notifications/session.h"

namespace vorn::meeting_notifications {

inline constexpr uint64_t kLongestBackoffSeconds = 30;

// The channel's task slot and what it runs over. Thread-safe.
class NotificationManager {
 public:
  // `scheduler` times the waits between sessions (the application's clock; it must
  // outlive the manager).
  NotificationManager(ChannelOptions options, Clock& scheduler, SharedRef<const cloud::CloudService> service)
      : options_(std::move(options)), scheduler_(scheduler), service_(std::move(service)) {}
  const ChannelOptions& options() const { return options_; }
  Clock& scheduler() const { return scheduler_; }
  const cloud::CloudService& service() const { return *service_; }
  TaskSlot& slot() { return slot_; }

 private:
  const ChannelOptions options_;
  Clock& scheduler_;
  const SharedRef<const cloud::CloudService> service_;
  TaskSlot slot_;
};

// False only when "settings.json" holds the boolean false under the key; true when the
// store cannot be read.
bool meeting_notifications_enabled(host::App& app);

// Starts the task when the setting is on, a token is stored and none runs; stops it when
// the setting is off or no token is stored. Any thread; never waits.
void sync_meeting_notifications(host::App& app, const SharedRef<NotificationManager>& manager);
// Aborts the running task, if any.
void stop_notification_task(NotificationManager& manager);

// The notification channel as the program's services hold it: the channel's task over a
// manager, or no channel at all when the channel's addresses were refused at start, which
// has nothing to start or stop. Thread-safe.
class NotificationChannel {
 public:
  virtual ~NotificationChannel() = default;
  // sync_meeting_notifications over the channel's manager. Any thread; never waits.
  virtual void sync(host::App& app) = 0;
  // Aborts the running task, if any.
  virtual void stop() = 0;
};

// The channel over `manager`.
class NotificationTask final : public NotificationChannel {
 public:
  explicit NotificationTask(SharedRef<NotificationManager> manager) : manager_(std::move(manager)) {}
  void sync(host::App& app) override { sync_meeting_notifications(app, manager_); }
  void stop() override { stop_notification_task(*manager_); }
  const NotificationManager& manager() const { return *manager_; }

 private:
  const SharedRef<NotificationManager> manager_;
};

// No channel: the program runs without meeting-preparation notifications.
class NoNotificationChannel final : public NotificationChannel {
 public:
  void sync(host::App&) override {}
  void stop() override {}
};

// The task numbered `generation` in the manager's slot.
boost::asio::awaitable<void> run_notification_orchestrator(host::App& app, SharedRef<NotificationManager> manager,
                                                           uint64_t generation);

}  // namespace vorn::meeting_notifications
