#pragma once
// The HTTP client of every request to the cloud service, the storage hosts and the feeds:
// libcurl driven from the Asio runtime, one fresh connection per request (nothing pooled,
// no TLS session reused).
//
// What every request gets:
// - https only; plain http only to a loopback host and only when the config allows it
//   (builds with test hooks). Other schemes fail before anything is sent.
// - TLS 1.2 or newer, certificates checked against the system store plus an optional extra
//   CA file (never a switch that turns checking off). Redirects are not followed.
// - Header names and values are checked before anything is sent: a value with a byte below
//   32 (except tab) or DEL fails with "invalid header value for {name}", never sent.
// - Limits: a connect time-out, a stall limit (no byte moved in either direction for that
//   long), an optional total deadline and an optional cap on the answer's body. The stall
//   limit and the deadline run on the injected clock. A peer that keeps sending slowly
//   never meets the stall limit: only a deadline ends it. The answer's head is bounded
//   by curl (300 KiB).
//
// Failures are the client's own description: curl's text for transport failures (one
// translator, curl_error.h), "request timed out after {N} ms" for the deadline,
// "request stalled: no data for {N} ms" for the stall limit and "the answer is larger
// than {N} bytes" for the cap. The deadline and the cap end the whole request, also once
// the head has arrived.
//
// Threads: a client is a small value; requests may run from any coroutine on any executor,
// any number at once. Cancelling the awaiting coroutine (Asio per-operation cancellation)
// aborts the transfer at once and closes its connection; the request then ends with
// "request canceled".
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/result.h"

namespace vorn::net {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientConfig {
  std::string user_agent;
  // Trust this PEM bundle in addition to the system's (the test hook VORN_TEST_CA_FILE).
  std::optional<std::string> extra_ca_file;
  // Plain http to 127.0.0.0/8, [::1] or localhost (test hooks only).
  bool allow_loopback_http = false;
  // Longest wait for the connection (TCP and TLS) to stand.
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest time without a byte moving, once the request is under way. Generous, so a slow
  // but moving upload or download is never cut.
  Clock::Duration stall_timeout = std::chrono::seconds(60);
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;     // the filename parameter, when set
  std::optional<std::string> content_type;  // the part's Content-Type, when set
  std::string content;
};

struct Request {
  std::string method = "GET";  // sent as given (upper case expected)
  std::string url;             // absolute; parsed and sent in its normalised form
  HeaderList headers;          // sent in this order, after the user agent
  // The body, sent whole with its Content-Length. Without Content-Type among `headers` no
  // Content-Type is sent.
  std::optional<std::string> body;
  // A multipart/form-data body instead (Content-Type with boundary and Content-Length set
  // by the encoder). Parts are sent in this order.
  std::optional<std::vector<FormPart>> form;
  // From the start of the request to the last byte of the body, on the injected clock.
  std::optional<Clock::Duration> deadline;
  // The most body bytes of the answer read: an announced length above it fails at the head,
  // a body that passes it fails as the byte that crosses it arrives (the handlers never see
  // that piece). Only for an answer whose body is read.
  std::optional<uint64_t> answer_limit;
};

struct ResponseHead {
  unsigned status = 0;
  HeaderList headers;  // of the final answer, in arrival order, names as sent
  std::optional<uint64_t> content_length;

  // Every value of that header (names compared without regard to case), in order.
  std::vector<std::string> values(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
  // Set when the body could not be read to its end (the head had arrived).
  std::optional<std::string> body_error;
};

// What a streaming request does after the head: read the body, or stop there (the
// request then succeeds without reading it).
enum class AfterHead { kReadBody, kStop };
// An error text ends the request with that text.
using HeadHandler = std::function<Result<AfterHead>(const ResponseHead&)>;
using BodyHandler = std::function<Status(std::string_view piece)>;

class HttpClient {
 public:
  // `clock` must outlive every request of the client.
  HttpClient(ClientConfig config, Clock& clock);

  // Sends the request and reads the whole body. Fails when no head arrived, or when the
  // deadline or the answer limit ended the request; a body that broke off otherwise (the
  // peer closed, the stall limit) is reported in Response::body_error.
  asio::awaitable<Result<Response>> send(Request request) const;

  // Sends the request and hands over the head, then each piece of the body as it arrives.
  // Fails when no head arrived, when a handler fails, or when the body breaks off.
  asio::awaitable<Result<ResponseHead>> stream(Request request, HeadHandler on_head, BodyHandler on_body) const;

  const ClientConfig& config() const { return config_; }

 private:
  ClientConfig config_;
  Clock* clock_;
};

// Checks a header value the way the client does before sending.
bool valid_header_value(std::string_view value);

// "the answer is larger than {limit} bytes"
std::string answer_too_large(uint64_t limit);

}  // namespace vorn::net
