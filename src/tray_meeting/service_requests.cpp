/*
 * Sends single HTTP requests to the cloud service and turns each answer into decoded JSON or an
 * error value. The two fetch functions only build a path and query and hand them to
 * checked_request, which streams the answer so that the status decides whether a body is read at
 * all. unchecked_request takes the whole answer and passes over the status. None of these sets a
 * deadline; checked_within adds one around a status-checked request.
 */
#include "src/tray_meeting/service_requests.h"

#include <fmt/format.h>

#include "src/core/text.h"
#include "src/core/time.h"
#include "src/core/timeout.h"
#include "src/net/url.h"

namespace vorn::tray_meeting {

namespace {

enum class Outcome { kRejected, kBody, kStatus };

// The whole 2xx range counts as a body, so a 204 goes on to the JSON reader, while a 304, 404 or
// 500 ends as a plain status failure. 401 and 403 stand apart because the tracker ends its task
// and clears the token on them.
Outcome outcome_of(unsigned status) {
  if (status == 401 || status == 403) return Outcome::kRejected;
  if (status >= 200 && status <= 299) return Outcome::kBody;
  return Outcome::kStatus;
}

// The service's bounds are on it: the answer limit matters here, as the callers' own
// deadline is short, but a fast peer fills memory within it.
net::Request build_request(const cloud::CloudService& service, std::string method, const std::string& path,
                           const std::string& query, const std::string& token) {
  // The "?" is added only for a non-empty query: "/meetings" with "startDate=a" gives
  // "/meetings?startDate=a", and an empty query leaves the path bare.
  return service.authorised_request(std::move(method), path + (query.empty() ? "" : "?" + query), token);
}

}  // namespace

std::string meeting_range_query(std::string_view start, std::string_view end) {
  return net::form_urlencode({{"startDate", std::string(start)}, {"endDate", std::string(end)}});
}

// The texts come by value so that they live in the coroutine's frame across suspension. `service`
// is only referenced and must outlive the awaited call.
asio::awaitable<MeetingResult<json::Value>> checked_request(const cloud::CloudService& service, std::string method,
                                                            std::string path, std::string query,
                                                            std::optional<json::Value> body, std::string token,
                                                            std::string status_path) {
  net::Request request = build_request(service, std::move(method), path, query, token);
  if (body) request.body = json::to_compact(*body);
  unsigned status = 0;
  // Both handlers write to these locals by reference, which holds because the frame stays alive
  // until the stream call below has finished.
  std::string received;
  // The body is read only for a 2xx answer; the head decides everything else.
  net::HeadHandler on_head = [&status](const net::ResponseHead& head) -> Result<net::AfterHead> {
    status = head.status;
    return outcome_of(head.status) == Outcome::kBody ? net::AfterHead::kReadBody : net::AfterHead::kStop;
  };
  net::BodyHandler on_body = [&received](std::string_view piece) -> Status {
    received.append(piece);
    return ok();
  };
  net::HttpClient client = service.build_http_client();
  auto head = co_await client.stream(std::move(request), on_head, on_body);
  // This test comes before the status is looked at: without a head `status` is still 0, and the
  // switch would report "returned 0" in place of the client's text.
  if (!head) co_return std::unexpected(MeetingRequestError::failed(head.error()));
  switch (outcome_of(status)) {
    case Outcome::kRejected:
      co_return std::unexpected(MeetingRequestError::rejected());
    case Outcome::kStatus:
      // With a `status_path` of "/meetings" and a 500 the text is "/meetings returned 500"; the
      // query does not appear in it.
      co_return std::unexpected(MeetingRequestError::failed(fmt::format("{} returned {}", status_path, status)));
    case Outcome::kBody:
      break;
  }
  auto parsed = json::parse_strict(received);
  if (!parsed) co_return std::unexpected(MeetingRequestError::failed(parsed.error()));
  co_return std::move(*parsed);
}

// Every failure becomes the same empty answer, so a caller cannot tell a lost connection from
// malformed JSON. A 401 or 500 whose body is JSON comes back like a success.
asio::awaitable<std::optional<json::Value>> unchecked_request(const cloud::CloudService& service, std::string path,
                                                              std::string query, std::string token) {
  net::Request request = build_request(service, "GET", path, query, token);
  net::HttpClient client = service.build_http_client();
  auto response = co_await client.send(std::move(request));
  // An answer can arrive and still carry a body error, in which case its body is not parsed.
  if (!response || response->body_error) co_return std::nullopt;
  auto parsed = json::parse_strict(response->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// An asio awaitable does not start until it is awaited, so the request handed in runs wholly under
// the deadline. `status_path` is passed separately because the awaitable cannot tell which path it
// asks for.
asio::awaitable<MeetingResult<json::Value>> checked_within(const cloud::CloudService& service,
                                                           asio::awaitable<MeetingResult<json::Value>> request,
                                                           std::string status_path) {
  auto answered = co_await within(service.clock(), kRequestDeadline, std::move(request));
  if (!answered) co_return std::unexpected(MeetingRequestError::failed(status_path + " timed out"));
  // The inner value is itself a MeetingResult, so a rejection or failure of the request passes
  // through unchanged.
  co_return std::move(*answered);
}

asio::awaitable<MeetingResult<json::Value>> fetch_meeting_note(const cloud::CloudService& service, int64_t id,
                                                               std::string token) {
  std::string method = "GET";
  std::string path = fmt::format("/meeting-notes/{}", id);
  // Copied before `path` is moved into the request, so that the failure text can still name it,
  // such as "/meeting-notes/42 returned 404" for id 42.
  std::string status_path = path;
  std::string query;
  std::optional<json::Value> body;
  co_return co_await checked_request(service, std::move(method), std::move(path), std::move(query), std::move(body),
                                     std::move(token), std::move(status_path));
}

asio::awaitable<MeetingResult<json::Value>> fetch_meetings_in_range(const cloud::CloudService& service,
                                                                    std::chrono::system_clock::time_point start,
                                                                    std::chrono::system_clock::time_point end,
                                                                    std::string token) {
  std::string method = "GET";
  std::string path = "/meetings";
  std::string status_path = path;
  // Milliseconds are kept so that a day's end at 23:59:59.999 is not cut back to the whole second.
  std::string query = meeting_range_query(rfc3339_utc_millis(start), rfc3339_utc_millis(end));
  std::optional<json::Value> body;
  co_return co_await checked_request(service, std::move(method), std::move(path), std::move(query), std::move(body),
                                     std::move(token), std::move(status_path));
}

}  // namespace vorn::tray_meeting
