#pragma once
// Meeting preparations in the user's inbox turned into desktop notifications: the
// catch-up after each subscription and the single announced preparation, with the
// cleaned, shortened notification text.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/cloud/service.h"
#include "src/core/json.h"
#include "src/host/facilities.h"

namespace vorn::meeting_notifications {

namespace asio = boost::asio;

inline constexpr const char* kNotificationTitle = "Meeting prep ready";
inline constexpr const char* kFallbackBody = "Your meeting prep is ready.";

struct InboxItem {
  std::optional<int64_t> source_id;
  std::string source;
  std::optional<std::string> message;
  bool unread = false;
};
std::vector<InboxItem> parse_inbox_items(const json::Value& items);

// What outlives one channel session: owned by the notification task, lent to each call.
struct ChannelMemory {
  std::set<int64_t> seen_ids;  // preparations recorded or notified
  bool first_catch_up = true;
};

// What the procedures use: the cloud client and the desktop notifier.
struct InboxContext {
  const cloud::CloudService& service;
  host::Notifier& notifier;
};

enum class Handled { kDone, kRejected };

// After a subscription: the first catch-up of a task only records the preparations of the
// inbox; later ones notify each unread one not seen before.
asio::awaitable<Handled> catch_up_meeting_preps(InboxContext context, ChannelMemory& memory);
// An announced preparation: always one notification, with the inbox's message or the
// fallback body.
asio::awaitable<Handled> notify_meeting_prep(InboxContext context, int64_t id, ChannelMemory& memory);

// Shows the notification; a failure, at once or reported later by the desktop, is the line
// "meeting-notifications: failed to show notification: {error}". Any thread.
void show_meeting_prep_notification(host::Notifier& notifier, const std::string& title, const std::string& body);

// Title and body: the message without Markdown marks, white-space runs as one space,
// trimmed, at most 120 scalar values (119 and "…" when longer).
std::pair<std::string, std::string> meeting_prep_notification_text(const std::optional<std::string>& message);

// The meeting preparation waiting for the page, one of the program's services: nothing
// fills it, so taking answers none. Thread-safe.
class PendingMeetingPrep {
 public:
  std::optional<int64_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(id_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<int64_t> id_;  // guarded by mutex_
};

}  // namespace vorn::meeting_notifications
