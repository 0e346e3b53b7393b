/*
 * Runs a browser sign-in from the first request to the stored session token. `google_sign_in`
 * takes an attempt number from the slot, binds the listener, has the service prepare the redirect
 * and opens the browser, then returns while `await_signin_callback` goes on in a spawned task.
 * That task gets the callback token, trades it for a session token, stores that and emits the
 * outcome. The attempt number ties both halves together: each checks it against the slot before a
 * step the user would notice, because a cancel or a newer attempt can come in during a wait.
 */
#include "src/cloud/sign_in.h"

#include <boost/asio/this_coro.hpp>

#include "src/cloud/signin_callback.h"
#include "src/core/text.h"
#include "src/core/timeout.h"

namespace vorn::cloud {
namespace {
// The one member taken from the preparation answer.
struct PrepareStateResponse {
  std::string redirect_url;
};
}  // namespace
}  // namespace vorn::cloud

namespace vorn::json {
// The specialisation must be declared before `redirect_url_of` uses `json::decode` with this type,
// which is why the cloud namespace is closed and opened again around it.
template <>
struct Decode<cloud::PrepareStateResponse> {
  static ReadStatus read(Reader& r, cloud::PrepareStateResponse& out) {
    return r.record("struct PrepareStateResponse").required("redirectUrl", out.redirect_url).read();
  }
};
}  // namespace vorn::json

namespace vorn::cloud {

namespace {

// The sign-in page's address from the preparation answer.
Result<std::string> redirect_url_of(const net::Response& response) {
  // A body error is reported in its own words before decoding is tried, so it does not show up as
  // a decoding error.
  if (response.body_error) return fail(*response.body_error);
  auto decoded = json::decode<PrepareStateResponse>(response.body);
  if (!decoded) return fail("error decoding response body: " + decoded.error());
  return decoded->redirect_url;
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// Space and tab pass, while other control characters, 127 and bytes from 128 up fail. An empty
// text passes.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 32 && c <= 126) || c == '\t';
  });
}

// Steps 5 to 13 of the command, after the listener stands: the preparation, the checks
// that the attempt is still current, and the browser.
asio::awaitable<Result<std::optional<OAuthResult>>> prepare_and_open(CloudService& service, host::Opener& opener,
                                                                     uint64_t attempt, uint16_t port,
                                                                     const std::string& nonce) {
  using Outcome = std::optional<OAuthResult>;
  SignInSlot& slot = service.sign_in_slot();
  net::Request request;
  request.method = "POST";
  request.url = service.api_base() + "/oauth2/prepare-state";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = prepare_state_body(port, nonce);
  // Bounded, so that a service that trickles cannot keep the attempt waiting for ever.
  service.bound(request);
  auto response = co_await service.build_http_client().send(std::move(request));
  if (!response) co_return fail(response.error());
  // The slot may have changed while the request was under way. This check comes before the status
  // check, so a cancelled attempt reports the cancel even if the service answered with an error.
  if (!slot.active(attempt)) co_return Outcome(OAuthResult::failure(kSignInCanceled));
  // A refusal by the service is a result with an error text, not a failed `Result`: status 503
  // gives "API returned 503".
  if (!success(response->head.status)) {
    co_return Outcome(OAuthResult::failure("API returned " + std::to_string(response->head.status)));
  }
  auto redirect = redirect_url_of(*response);
  if (!redirect) co_return fail(redirect.error());
  if (!slot.active(attempt)) co_return Outcome(OAuthResult::failure(kSignInCanceled));
  auto url = net::parse_url(*redirect);
  if (!url) co_return fail(url.error());
  // The address comes out of the service's answer and goes to the host's opener, so without this
  // check a scheme such as file would reach the opener as well.
  if (auto scheme = check_auth_url_scheme(*url); !scheme) co_return fail(scheme.error());
  // Nothing is awaited since the last check, but the slot can be changed from another thread, so
  // it is asked once more right before the browser opens.
  if (!slot.active(attempt)) co_return Outcome(OAuthResult::failure(kSignInCanceled));
  // The address that was checked is the one that is opened: the parsed, re-serialised form.
  if (auto opened = opener.open_url(url->serialize()); !opened) co_return fail(opened.error());
  // An empty outcome means that the browser was opened and the caller should start waiting for the
  // callback.
  co_return Outcome();
}

// The token exchange after a valid callback: the session token, or the error text.
asio::awaitable<Result<std::string>> exchange_callback_token(const CloudService& service, const std::string& token) {
  // Bounded, so that the wait task always ends and the attempt leaves the slot.
  net::Request request = service.authorised_request("GET", "/auth/check", token);
  auto head = co_await service.head_only(std::move(request));
  if (!head) co_return fail(head.error());
  if (!success(head->status)) co_return fail("Auth check failed: " + std::to_string(head->status));
  // The session token travels in the Set-Cookie headers, so the head of the answer is enough and
  // no body is needed.
  auto session = session_token_from_cookies(head->values("Set-Cookie"));
  // An answer without a session is no sign-in, whatever its status says.
  if (!session || session->empty()) co_return fail("Auth check failed: the answer carried no session token");
  co_return std::move(*session);
}

}  // namespace

json::Value to_json(const OAuthResult& result) {
  json::Value out = json::Value::object();
  out["success"] = result.success ? json::Value(*result.success) : json::Value(nullptr);
  out["sessionToken"] = result.session_token ? json::Value(*result.session_token) : json::Value(nullptr);
  out["error"] = result.error ? json::Value(*result.error) : json::Value(nullptr);
  return out;
}

// Nothing is percent-encoded here; the hex nonce made by `google_sign_in` needs no escaping. Port
// 50000 and nonce ab12 give "/desktop-auth?callback_port=50000&nonce=ab12".
std::string sign_in_redirect_path(uint16_t port, std::string_view nonce) {
  return "/desktop-auth?callback_port=" + std::to_string(port) + "&nonce=" + std::string(nonce);
}

std::string prepare_state_body(uint16_t port, std::string_view nonce) {
  json::Value body = json::Value::object();
  body["integration"] = "google-signin";
  body["newUserSignupIntent"] = "personal_unless_domain_autojoin";
  body["redirect"] = sign_in_redirect_path(port, nonce);
  body["scopes"] = json::Value::array({"calendar-readonly"});
  return json::to_compact(body);
}

Status check_auth_url_scheme(const net::Url& url) {
  if (url.scheme != "https") return fail("refusing to open auth URL with scheme " + url.scheme);
  return ok();
}

std::optional<std::string> session_token_from_cookies(const std::vector<std::string>& set_cookie_values) {
  static constexpr std::string_view kPrefix = "session_token=";
  std::optional<std::string> found;
  for (const auto& value : set_cookie_values) {
    if (!visible_ascii(value) || !value.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(value).substr(kPrefix.size());
    // Without a ';' `find` gives npos and `substr` takes the whole rest. "session_token=abc;
    // Path=/" yields "abc", and "session_token=;" yields an empty text, which
    // `exchange_callback_token` refuses.
    found = std::string(rest.substr(0, rest.find(';')));
  }
  return found;
}

asio::awaitable<Result<OAuthResult>> google_sign_in(CloudService& service, host::Opener& opener, EventSink emit) {
  SignInSlot& slot = service.sign_in_slot();
  uint64_t attempt = slot.begin();
  auto executor = co_await asio::this_coro::executor;
  // The listener has to be bound before the preparation request, because its port is part of the
  // redirect sent there.
  auto listener = net::LoopbackListener::bind(executor);
  if (!listener) co_return fail("bind loopback listener: " + listener.error());
  auto port = listener->port();
  if (!port) co_return fail(port.error());
  // The nonce goes out in the redirect path and also to the wait task, which accepts only a
  // callback that brings it back.
  std::string nonce = random_hex(16);

  auto ended = co_await prepare_and_open(service, opener, attempt, *port, nonce);
  if (!ended) co_return fail(ended.error());
  // A value here means that the attempt ended before the browser opened, so no wait task is
  // started and the reply carries the outcome.
  if (*ended) co_return std::move(**ended);

  // The listener and the nonce are moved into the task, so they live as long as it does and not
  // just until this coroutine returns. The service is passed by reference.
  TaskHandle task = TaskHandle::spawn(
      executor, await_signin_callback(service, std::move(emit), std::move(*listener), std::move(nonce), attempt),
      "sign-in");
  // The task is already spawned, so its attempt may have ended by now. `register_task` compares
  // the number under the lock and aborts the task in that case.
  slot.register_task(attempt, std::move(task));
  co_return OAuthResult{};
}

void cancel_google_sign_in(CloudService& service, const EventSink& emit) {
  // The slot is emptied before the event goes out, so a later `finish` by the wait task returns
  // false and the attempt is not reported a second time.
  if (service.sign_in_slot().cancel())
    emit(std::string(kOAuthResultEvent), to_json(OAuthResult::failure(kSignInCanceled)));
}

asio::awaitable<void> await_signin_callback(CloudService& service, EventSink emit, net::LoopbackListener listener,
                                            std::string nonce, uint64_t attempt) {
  Clock& clock = service.clock();
  const CloudOptions& options = service.options();
  auto served =
      co_await within(clock, options.sign_in_wait,
                      serve_signin_callback(listener, std::move(nonce), clock, options.callback_connection_limit));
  OAuthResult result;
  // `served` has two layers: the outer one is empty when the time ran out, the inner one holds
  // either the accept error or the callback token.
  if (!served) {
    result = OAuthResult::failure(kSignInTimedOut);
  } else if (!*served) {
    result = OAuthResult::failure(served->error());
  } else {
    auto session = co_await exchange_callback_token(service, **served);
    if (!session) {
      result = OAuthResult::failure(session.error());
    } else {
      // The attempt is claimed before the token is stored: a cancel that came after the
      // exchange answered leaves nothing behind.
      if (!service.sign_in_slot().finish(attempt)) co_return;
      auto stored = service.store_session_token(*session);
      result = stored ? OAuthResult{true, *session, std::nullopt} : OAuthResult::failure(stored.error());
      // No check is needed here, since `finish` has already claimed the attempt. Falling through
      // to the last line instead would lose the event, as a second `finish` returns false.
      emit(std::string(kOAuthResultEvent), to_json(result));
      co_return;
    }
  }
  // When the attempt was cancelled or replaced, `finish` returns false and this outcome is dropped
  // without an event.
  if (service.sign_in_slot().finish(attempt)) emit(std::string(kOAuthResultEvent), to_json(result));
}

}  // namespace vorn::cloud
