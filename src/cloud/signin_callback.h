#pragma once
// The loopback server behind the sign-in's final redirect: it answers connections one at a
// time until one brings "GET /callback?token=…&nonce=…" with the attempt's nonce, answers
// that one with a short page and hands the callback token back. Everything else gets a
// bare 404. The nonce is compared by its SHA-256 digest, all bytes, without an early exit.
//
// Each connection has its own time limit (2 s by default, on the injected clock) for
// reading, answering and shutting down; a connection that runs out is closed without an
// answer and serving goes on. Serving itself has no limit: the caller bounds it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/result.h"
#include "src/net/loopback_listener.h"

namespace vorn::cloud {

// The two answers, byte for byte.
extern const std::string_view kCallbackSuccessAnswer;  // 419 bytes: 200 and the page
extern const std::string_view kCallbackRefusalAnswer;  // 64 bytes: 404, no body

// (token, nonce) from a request line "GET /callback?…" with both non-empty; nothing else.
std::optional<std::pair<std::string, std::string>> parse_signin_callback(std::string_view request_line);

// True when both texts have equal SHA-256 digests, compared without an early exit.
bool nonce_matches(std::string_view received, std::string_view expected);

// Serves until a valid callback arrives (its token) or accepting fails (the system's text).
// The listener stays open and belongs to the caller.
asio::awaitable<Result<std::string>> serve_signin_callback(net::LoopbackListener& listener, std::string expected_nonce,
                                                           Clock& clock, Clock::Duration connection_limit);

}  // namespace vorn::cloud
