#pragma once
// The small requests of the meetings features to the cloud service: one HTTP request each,
// with the caller's token, answering the decoded JSON body, a rejected session (401 or
// 403) or a failure text. They never read the session store, retry, log or time
// themselves out: the caller loads the token, bounds the call with a deadline (15 s for
// all of them, through checked_within / unchecked_within) and decides what a rejection
// means.
//
// Threads: any runtime coroutine; the calls share nothing and take no lock. Cancelling
// the awaiting coroutine drops the request and closes its connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/cloud/service.h"
#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn::tray_meeting {

namespace asio = boost::asio;

// The failure of a status-checking request.
struct MeetingRequestError {
  enum class Kind { kRejected, kFailed };
  Kind kind = Kind::kFailed;
  std::string message;  // Failed only: "{path} returned {status}" or the client's text

  static MeetingRequestError rejected() { return {Kind::kRejected, {}}; }
  static MeetingRequestError failed(std::string text) { return {Kind::kFailed, std::move(text)}; }
  bool is_rejected() const { return kind == Kind::kRejected; }
};

template <typename T>
using MeetingResult = Expected<T, MeetingRequestError>;

// Every caller's deadline of one request.
inline constexpr std::chrono::seconds kRequestDeadline{15};

// One status-checked request: `method` {base}{path}{query} with `body` (compact JSON) when
// given. 401/403 → Rejected (body unread); 2xx → the body parsed as JSON (an empty or
// malformed body fails with the reader's text); any other status → Failed
// "{status_path} returned {status}"; no answer → Failed with the client's text.
asio::awaitable<MeetingResult<json::Value>> checked_request(const cloud::CloudService& service, std::string method,
                                                            std::string path, std::string query,
                                                            std::optional<json::Value> body, std::string token,
                                                            std::string status_path);

// The same request whatever the status: the body when it is JSON, else nothing (also when
// no answer came).
asio::awaitable<std::optional<json::Value>> unchecked_request(const cloud::CloudService& service, std::string path,
                                                              std::string query, std::string token);

// Runs a status-checked request under kRequestDeadline of the service's clock; the time
// running out gives Failed "{status_path} timed out".
asio::awaitable<MeetingResult<json::Value>> checked_within(const cloud::CloudService& service,
                                                           asio::awaitable<MeetingResult<json::Value>> request,
                                                           std::string status_path);

// GET /meeting-notes/{id}.
asio::awaitable<MeetingResult<json::Value>> fetch_meeting_note(const cloud::CloudService& service, int64_t id,
                                                               std::string token);
// GET /meetings?startDate={start}&endDate={end}, each instant as RFC 3339 UTC with
// milliseconds and "Z".
asio::awaitable<MeetingResult<json::Value>> fetch_meetings_in_range(const cloud::CloudService& service,
                                                                    std::chrono::system_clock::time_point start,
                                                                    std::chrono::system_clock::time_point end,
                                                                    std::string token);
// The query "startDate=…&endDate=…" of the two meeting-list requests.
std::string meeting_range_query(std::string_view start, std::string_view end);

}  // namespace vorn::tray_meeting
