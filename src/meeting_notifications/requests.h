#pragma once
// The requests of the notification channel and the meeting-start prompt to the cloud
// service (the shape and the deadline are those of src/tray_meeting/service_requests.h).
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/tray_meeting/service_requests.h"

namespace vorn::meeting_notifications {

namespace asio = boost::asio;
using tray_meeting::MeetingRequestError;
using tray_meeting::MeetingResult;

// GET /user-inbox-messages?limit=20.
asio::awaitable<MeetingResult<json::Value>> fetch_inbox_messages(const cloud::CloudService& service, std::string token);
// POST /pusher/auth with `body` as compact JSON.
asio::awaitable<MeetingResult<json::Value>> request_pusher_auth(const cloud::CloudService& service, std::string token,
                                                                json::Value body);
// GET /auth/me.
asio::awaitable<MeetingResult<json::Value>> fetch_current_user(const cloud::CloudService& service, std::string token);
// GET /meetings with the two texts as sent; the body when it is JSON whatever the status,
// else nothing; nothing too when kRequestDeadline passes first.
asio::awaitable<std::optional<json::Value>> fetch_meetings_in_range_unchecked(const cloud::CloudService& service,
                                                                              std::string start, std::string end,
                                                                              std::string token);

}  // namespace vorn::meeting_notifications
