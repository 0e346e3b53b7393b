#pragma once
// Google sign-in through the user's browser: `google_sign_in` opens a loopback listener,
// asks the service to prepare a sign-in that ends on that port, opens the sign-in page with
// the host's opener (never a shell) and leaves the waiting to a background task, which
// serves the callback, exchanges the callback token for the session cookie, stores the
// session token and reports "oauth-result" if its attempt is still current.
//
// Events go through `EventSink`, the calling window's emit (an event sent through a window
// reaches every window). The sink and the service must outlive the wait task (the service
// lives in the application context; a copy of the sink goes into the task).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/cloud/service.h"
#include "src/core/json.h"
#include "src/core/result.h"
#include "src/host/facilities.h"
#include "src/net/loopback_listener.h"
#include "src/net/url.h"

namespace vorn::cloud {

inline constexpr std::string_view kOAuthResultEvent = "oauth-result";
inline constexpr std::string_view kSignInCanceled = "Sign-in canceled";
inline constexpr std::string_view kSignInTimedOut = "Sign-in timed out \xE2\x80\x94 please try again";

using EventSink = std::function<void(const std::string& event, const json::Value& payload)>;

// Reply of google_sign_in and payload of "oauth-result"; every key is written, absent ones
// as null. `success` is true or absent, never false.
struct OAuthResult {
  std::optional<bool> success;
  std::optional<std::string> session_token;
  std::optional<std::string> error;

  static OAuthResult failure(std::string_view error) {
    return OAuthResult{std::nullopt, std::nullopt, std::string(error)};
  }
};
// {"success":…,"sessionToken":…,"error":…}
json::Value to_json(const OAuthResult& result);

// "/desktop-auth?callback_port={port}&nonce={nonce}"
std::string sign_in_redirect_path(uint16_t port, std::string_view nonce);
// The compact preparation body, keys in byte order.
std::string prepare_state_body(uint16_t port, std::string_view nonce);
// Fails with "refusing to open auth URL with scheme {}" unless the scheme is https.
Status check_auth_url_scheme(const net::Url& url);
// The value of the last Set-Cookie "session_token=…" (up to its first ';'), skipping values
// with bytes outside visible ASCII and tab; none when no value starts so.
std::optional<std::string> session_token_from_cookies(const std::vector<std::string>& set_cookie_values);

// `google_sign_in`: replies all-null once the browser has the sign-in page (the outcome
// follows as "oauth-result"), or an OAuthResult with error "Sign-in canceled" when the
// attempt stopped being current meanwhile, or "API returned {status}". Fails with
// "bind loopback listener: {}", the client's, URL parser's or opener's text, or the scheme
// refusal.
asio::awaitable<Result<OAuthResult>> google_sign_in(CloudService& service, host::Opener& opener, EventSink emit);

// `cancel_google_sign_in`: ends the pending attempt (its wait task aborted) and, when there
// was one, emits "oauth-result" with error "Sign-in canceled". Never fails; short.
void cancel_google_sign_in(CloudService& service, const EventSink& emit);

// The wait task of attempt `attempt` (started by google_sign_in; public for tests). Owns
// the listener, which closes when the task ends or is aborted.
asio::awaitable<void> await_signin_callback(CloudService& service, EventSink emit, net::LoopbackListener listener,
                                            std::string nonce, uint64_t attempt);

}  // namespace vorn::cloud
