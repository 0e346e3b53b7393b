/*
 * Turns four calls into requests to the cloud service, each built from a path, a query and the
 * caller's token. Three of them also set a method and a body and go through checked, so a failure
 * comes back as an error in MeetingResult. The meeting range goes through unchecked_request under
 * a deadline set here, and its empty optional carries no reason. Nothing is kept between calls.
 */
#include "src/meeting_notifications/requests.h"

#include "src/core/timeout.h"

namespace vorn::meeting_notifications {

namespace {

// The service is held by reference and must outlive the awaited call. The texts are taken by value
// because an awaitable begins to run when it is awaited, not when it is made.
asio::awaitable<MeetingResult<json::Value>> checked(const cloud::CloudService& service, std::string method,
                                                    std::string path, std::string query,
                                                    std::optional<json::Value> body, std::string token) {
  // Copied before path is moved from: the call below needs the path twice, and the order in which
  // its arguments are evaluated is not fixed.
  std::string status_path = path;
  co_return co_await tray_meeting::checked_request(service, std::move(method), std::move(path), std::move(query),
                                                   std::move(body), std::move(token), std::move(status_path));
}

}  // namespace

asio::awaitable<MeetingResult<json::Value>> fetch_inbox_messages(const cloud::CloudService& service,
                                                                 std::string token) {
  std::string method = "GET", path = "/user-inbox-messages", query = "limit=20";
  std::optional<json::Value> body;
  co_return co_await checked(service, std::move(method), std::move(path), std::move(query), std::move(body),
                             std::move(token));
}

asio::awaitable<MeetingResult<json::Value>> request_pusher_auth(const cloud::CloudService& service, std::string token,
                                                                json::Value body) {
  std::string method = "POST", path = "/pusher/auth", query;
  std::optional<json::Value> sent = std::move(body);
  co_return co_await checked(service, std::move(method), std::move(path), std::move(query), std::move(sent),
                             std::move(token));
}

asio::awaitable<MeetingResult<json::Value>> fetch_current_user(const cloud::CloudService& service, std::string token) {
  std::string method = "GET", path = "/auth/me", query;
  std::optional<json::Value> body;
  co_return co_await checked(service, std::move(method), std::move(path), std::move(query), std::move(body),
                             std::move(token));
}

asio::awaitable<std::optional<json::Value>> fetch_meetings_in_range_unchecked(const cloud::CloudService& service,
                                                                              std::string start, std::string end,
                                                                              std::string token) {
  std::string path = "/meetings";
  std::string query = tray_meeting::meeting_range_query(start, end);
  auto request = tray_meeting::unchecked_request(service, std::move(path), std::move(query), std::move(token));
  auto answered = co_await within(service.clock(), tray_meeting::kRequestDeadline, std::move(request));
  // An empty outer value means the deadline passed; otherwise the request's own result is handed
  // on, which may be empty too.
  if (!answered) co_return std::nullopt;
  co_return std::move(*answered);
}

}  // namespace vorn::meeting_notifications
