/*
 * Decides whether the stored sign-in still counts by sending its token to the service and looking
 * only at the status that comes back. `check_session` and `cloud_session_ready` share that request
 * but part ways on a refusal: the first reports no session and leaves the store alone, the second
 * clears the token.
 */
#include "src/cloud/session.h"

#include "src/cloud/api_request.h"

namespace vorn::cloud {

namespace {

// GET {base}/auth/session with the token; the answer's status, or the client's failure.
asio::awaitable<Result<unsigned>> session_status(const CloudService& service, const std::string& token) {
  net::Request request = service.authorised_request("GET", "/auth/session", token);
  auto head = co_await service.head_only(std::move(request));
  // Without a head there is no status to judge, so this stays an error and cannot be mistaken for
  // a refused token, which arrives as a plain status such as 401.
  if (!head) co_return fail(head.error());
  co_return head->status;
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

json::Value to_json(const std::optional<SessionInfo>& info) {
  if (!info) return nullptr;
  json::Value out = json::Value::object();
  out["sessionToken"] = info->session_token;
  return out;
}

asio::awaitable<Result<std::optional<SessionInfo>>> check_session(const CloudService& service) {
  auto token = service.load_session_token();
  if (!token) co_return std::optional<SessionInfo>();
  auto status = co_await session_status(service, *token);
  if (!status) co_return fail(status.error());
  if (!success(*status)) co_return std::optional<SessionInfo>();
  co_return std::optional<SessionInfo>(SessionInfo{*token});
}

Status sign_out(const CloudService& service) { return service.clear_session_token(); }

asio::awaitable<bool> cloud_session_ready(const CloudService& service) {
  auto token = service.load_session_token();
  if (!token || token->empty()) co_return false;
  auto status = co_await session_status(service, *token);
  if (!status) co_return false;  // no answer: the token stays
  if (success(*status)) co_return true;
  (void)service.clear_session_token();
  co_return false;
}

}  // namespace vorn::cloud
