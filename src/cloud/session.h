#pragma once
// The stored sign-in as the page and the readiness gate see it.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/cloud/service.h"
#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn::cloud {

struct SessionInfo {
  std::string session_token;  // as stored, never a value from the service
};
// {"sessionToken": …}, or null without a session.
json::Value to_json(const std::optional<SessionInfo>& info);

// `check_session`: none without a stored token (no request); the stored token when the
// service answers GET /auth/session with 2xx; none for any other status (the token stays).
// Fails with the client's text when no answer came.
asio::awaitable<Result<std::optional<SessionInfo>>> check_session(const CloudService& service);

// `sign_out`: forgets the token (the store's failure text). Blocking file work, short.
Status sign_out(const CloudService& service);

// The cloud half of the readiness gate: true when a non-empty stored token is accepted by
// GET /auth/session (2xx). Any other status removes the token; no answer keeps it. Never
// fails. On false the caller brings the settings window forward and then emits
// "tray://show-sign-in-prompt".
asio::awaitable<bool> cloud_session_ready(const CloudService& service);

}  // namespace vorn::cloud
