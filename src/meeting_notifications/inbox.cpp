/*
 * Reads the user's inbox from the cloud service and turns its "meeting_prep" entries into desktop
 * notifications. Both coroutines fetch and parse the whole list with the stored session token,
 * then pick their entries by source and id. They share the caller's set of seen ids, so a
 * preparation announced through one is not shown again by a later catch-up. A rejected session
 * ends either of them with kRejected before anything is shown, while other fetch errors are logged
 * and still end in kDone.
 */
#include "src/meeting_notifications/inbox.h"

#include "src/core/log.h"
#include "src/meeting_notifications/requests.h"
#include "src/tray_meeting/meeting_list.h"
#include "src/tray_meeting/unicode_text.h"

namespace vorn::meeting_notifications {

namespace {

constexpr std::string_view kLog = "meeting-notifications: ";
constexpr const char* kMeetingPrep = "meeting_prep";
constexpr std::size_t kBodyLimit = 120;  // scalar values of the body

// The result points into `object`, so it is valid only as long as that value lives. A value that
// is not an object gives null, like a missing key.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The inbox, or why not.
asio::awaitable<MeetingResult<std::vector<InboxItem>>> fetch_inbox_items(const cloud::CloudService& service) {
  auto token = service.load_session_token();
  // A missing token counts as a rejected session, so both callers return kRejected without sending
  // a request.
  if (!token) co_return std::unexpected(MeetingRequestError::rejected());
  std::string status_path = "/user-inbox-messages";
  auto request = fetch_inbox_messages(service, *token);
  auto reply = co_await tray_meeting::checked_within(service, std::move(request), status_path);
  if (!reply) co_return std::unexpected(reply.error());
  const json::Value* items = member(*reply, "items");
  // A reply without an "items" array is an empty inbox, not an error.
  co_return parse_inbox_items(items && items->is_array() ? *items : json::Value::array());
}

void show(host::Notifier& notifier, const std::pair<std::string, std::string>& text) {
  show_meeting_prep_notification(notifier, text.first, text.second);
}

// These marks go wherever they stand in the text: "**Q3** [notes]" becomes "Q3 notes".
bool is_dropped_mark(char32_t c) {
  return c == U'#' || c == U'*' || c == U'>' || c == U'[' || c == U']' || c == U'_' || c == U'`' || c == U'~';
}

}  // namespace

// A field that is missing or of another type keeps its default and the element still yields an
// item; the callers skip those without a matching source and id.
std::vector<InboxItem> parse_inbox_items(const json::Value& items) {
  std::vector<InboxItem> out;
  if (!items.is_array()) return out;
  for (const json::Value& element : items) {
    InboxItem item;
    item.source_id = tray_meeting::json_i64(member(element, "source_id"));
    if (const json::Value* source = member(element, "source"); source && source->is_string())
      item.source = source->get<std::string>();
    if (const json::Value* message = member(element, "message"); message && message->is_string())
      item.message = message->get<std::string>();
    if (const json::Value* unread = member(element, "unread"); unread && unread->is_boolean())
      item.unread = unread->get<bool>();
    out.push_back(std::move(item));
  }
  return out;
}

// `memory` and the two references in `context` are used again after the fetch suspends, so their
// owners must outlive the coroutine.
asio::awaitable<Handled> catch_up_meeting_preps(InboxContext context, ChannelMemory& memory) {
  const bool first = memory.first_catch_up;
  auto items = co_await fetch_inbox_items(context.service);
  if (!items && items.error().is_rejected()) co_return Handled::kRejected;
  if (!items) {
    log_error(kLog, "catch-up inbox fetch failed: " + items.error().message);
  } else {
    for (const InboxItem& item : *items) {
      if (item.source != kMeetingPrep || !item.source_id) continue;
      if (first) {
        // Read and unread entries alike are recorded, so what was there at the start is not
        // notified later.
        memory.seen_ids.insert(*item.source_id);
      } else if (item.unread && memory.seen_ids.insert(*item.source_id).second) {
        show(context.notifier, meeting_prep_notification_text(item.message));
      }
    }
  }
  memory.first_catch_up = false;
  co_return Handled::kDone;
}

asio::awaitable<Handled> notify_meeting_prep(InboxContext context, int64_t id, ChannelMemory& memory) {
  // Recorded before the fetch suspends, so a catch-up that runs from here on finds the id and does
  // not show it a second time.
  memory.seen_ids.insert(id);
  auto items = co_await fetch_inbox_items(context.service);
  if (!items && items.error().is_rejected()) co_return Handled::kRejected;
  // Stays empty when the fetch fails, no entry matches or the entry has no message; each of these
  // leads to the fallback body.
  std::optional<std::string> message;
  if (!items) {
    log_error(kLog, "inbox fetch failed (using fallback body): " + items.error().message);
  } else {
    for (const InboxItem& item : *items) {
      if (item.source == kMeetingPrep && item.source_id == id) {
        message = item.message;
        break;
      }
    }
  }
  show(context.notifier, meeting_prep_notification_text(message));
  co_return Handled::kDone;
}

void show_meeting_prep_notification(host::Notifier& notifier, const std::string& title, const std::string& body) {
  // Captures nothing, so the copy kept in the notification can be called after this function has
  // returned.
  auto failed = [](const std::string& error) { log_error(kLog, "failed to show notification: " + error); };
  host::Notification notification{title, body, failed};
  if (auto shown = notifier.notify(notification); !shown) failed(shown.error());
}

std::pair<std::string, std::string> meeting_prep_notification_text(const std::optional<std::string>& message) {
  if (!message) return {kNotificationTitle, kFallbackBody};
  std::u32string body;
  bool in_space = false;
  // Works on scalar values, not bytes, so the limit cannot cut a UTF-8 sequence in half.
  for (char32_t c : tray_meeting::to_scalars(*message)) {
    // Skipping a mark leaves `in_space` as it was: in "a # b" the second space still counts as
    // part of the run, which gives "a b".
    if (is_dropped_mark(c)) continue;
    if (tray_meeting::is_white_space(c)) {
      if (!in_space) body += U' ';
      in_space = true;
      continue;
    }
    body += c;
    in_space = false;
  }
  body = tray_meeting::trim_white_space(body);
  // 120 values stay whole; of 121 the first 119 are kept and the ellipsis makes 120, or fewer when
  // the cut leaves white space at the end to trim.
  if (body.size() > kBodyLimit) {
    body = tray_meeting::trim_white_space(std::u32string_view(body).substr(0, kBodyLimit - 1));
    body += U'\u2026';
  }
  return {kNotificationTitle, tray_meeting::to_utf8(body)};
}

}  // namespace vorn::meeting_notifications
