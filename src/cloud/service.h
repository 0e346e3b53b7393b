#pragma once
// The cloud service client's foundations: the built-in addresses and keys, the HTTP client
// every request builds, the session store "session.json" with its one token, and the
// sign-in attempt slot. One CloudService belongs to the application context; tests build
// their own.
//
// The token leaves the process only as "Bearer {token}" to the API base address and in the
// replies of check_session and the sign-in; nothing here logs it. "session.json" lives in the
// store registry's folder (0700), is written whole through the atomic write and is 0600.
//
// Threads: every member may be called from any thread; the session store object serialises
// its own operations, the slot has its own lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/cloud/sign_in_slot.h"
#include "src/core/clock.h"
#include "src/core/result.h"
#include "src/net/http_client.h"

namespace vorn {
class StoreRegistry;
}

namespace vorn::cloud {

// Sent as User-Agent on every request of the cloud client (its own version, not the product's).
inline constexpr std::string_view kUserAgent = "MorvaDesktop/0.2.1";
// The service's API and the web application (https origins, no trailing slash).
inline constexpr std::string_view kDefaultApiBase = "https://api.morva.app";
inline constexpr std::string_view kDefaultWebAppBase = "https://app.morva.app";
// The notification service's public application key and cluster (shared with the
// meeting-notification channel).
inline constexpr std::string_view kPusherKey = "5f2b9c0e7a4d1e83b6c2";
inline constexpr std::string_view kPusherCluster = "us2";
inline constexpr std::string_view kSessionStore = "session.json";
inline constexpr std::string_view kSessionTokenKey = "session_token";

struct CloudOptions {
  std::string api_base = std::string(kDefaultApiBase);
  std::string web_app_base = std::string(kDefaultWebAppBase);
  // User agent, extra CA, loopback http, connect time-out and stall limit of every request.
  net::ClientConfig client;
  // Every request to the service (page requests, the session check, the sign-in's two
  // requests, the meeting requests): the whole exchange, from the request to the last
  // byte of the answer. The stall limit alone never ends a peer that trickles.
  Clock::Duration request_deadline = std::chrono::seconds(120);
  // The largest answer body read from the service (16 MiB): far above any JSON answer
  // it gives, far below what would hurt the process.
  uint64_t answer_limit = uint64_t{16} << 20;
  // An upload's deadline grows by its body's bytes at this rate (32 KiB/s, a 256 kbit/s
  // uplink), so a large upload on a slow link still goes through: 55 MB gets 30 minutes.
  uint64_t upload_floor_bytes_per_second = uint64_t{32} << 10;
  // Meeting audio: the whole download, from the request to the last byte.
  Clock::Duration audio_deadline = std::chrono::seconds(60);
  // Meeting audio: the largest body accepted (1 GiB).
  uint64_t audio_size_limit = uint64_t{1} << 30;
  // Sign-in: the whole wait for the browser's callback.
  Clock::Duration sign_in_wait = std::chrono::seconds(300);
  // Sign-in: one connection to the loopback callback server, from accept to shutdown.
  Clock::Duration callback_connection_limit = std::chrono::seconds(2);

  CloudOptions();
};

// The built-in addresses, with the test hooks VORN_TEST_API_BASE, VORN_TEST_WEB_APP_BASE and
// VORN_TEST_CA_FILE applied in builds that have them (plain http then allowed to loopback
// hosts only). Fails with the hook's text when an override is not https or loopback http.
Result<CloudOptions> default_cloud_options();

class CloudService {
 public:
  // `stores` and `clock` must outlive the service (the application context owns all three).
  CloudService(CloudOptions options, StoreRegistry& stores, Clock& clock);
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  const CloudOptions& options() const { return options_; }
  const std::string& api_base() const { return options_.api_base; }
  Clock& clock() const { return clock_; }

  // A fresh client for one request (nothing is shared between two requests).
  net::HttpClient build_http_client() const;
  // Puts the service's bounds on a request: the answer limit and the request deadline,
  // longer by the time `upload_bytes` take at the upload floor rate.
  void bound(net::Request& request, uint64_t upload_bytes = 0) const;
  // A bounded request of the API at {base}{path_and_query} with "Bearer {token}" and the
  // JSON content type, which the service expects on every call, GETs included.
  net::Request authorised_request(std::string method, std::string_view path_and_query, std::string_view token) const;
  // Sends `request` and reads its head only, never the body (the status is the answer):
  // the head, or the client's failure.
  asio::awaitable<Result<net::ResponseHead>> head_only(net::Request request) const;

  // The stored token; none when "session.json" cannot be opened or holds no string there
  // (an empty string is returned as it is).
  std::optional<std::string> load_session_token() const;
  // Sets and saves at once; the store's failure text unchanged.
  Status store_session_token(std::string_view token) const;
  // Deletes and saves at once (also when nothing was stored); the store's failure text.
  Status clear_session_token() const;

  SignInSlot& sign_in_slot() { return slot_; }

 private:
  const CloudOptions options_;
  StoreRegistry& stores_;
  Clock& clock_;
  SignInSlot slot_;
};

// The ASCII-and-beyond upper-casing of HTTP methods: "get", "Get" and "poſt" compare as
// "GET" and "POST" (full Unicode upper-casing maps ſ to S, ı to I, ﬆ to ST); text with any
// other non-ASCII character never equals a method and comes back as nullopt.
std::optional<std::string> upper_case_method(std::string_view method);

}  // namespace vorn::cloud
