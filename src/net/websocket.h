#pragma once
// A WebSocket client connection (RFC 6455) on Boost.Beast: wss with TLS 1.2 or newer,
// certificates checked against the system store plus an optional extra CA file and the
// host name (or IP address) verified; plain ws only to a loopback host and only when the
// options allow it (builds with test hooks).
//
// Control frames are handled inside: a ping is answered with a pong carrying the same
// payload, pongs are dropped. A close frame from the peer ends the connection at once,
// without a close frame in answer and without waiting for the peer to end the TCP
// connection, and is reported as a Closed message with its code and reason. Destroying
// the connection drops it at once, without a close frame of its own.
//
// Threads: connect() and every member run on the calling coroutine's executor, which
// must be a strand (or single-threaded); one read and one send may be outstanding at once.
// A read must not be the losing side of `||`: when both sides end at once, `||` drops the
// message the read had already taken. A read with a deadline is read_until.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/result.h"

namespace vorn::net {

namespace asio = boost::asio;

struct WebSocketOptions {
  std::optional<std::string> extra_ca_file;
  bool allow_loopback_plain = false;
};

struct WebSocketMessage {
  enum class Kind {
    kText,
    kBinary,
    kClosed,  // the peer's close frame
    kEnd,     // the stream ended without one
  };
  Kind kind = Kind::kText;
  std::string payload;      // text or binary
  uint16_t close_code = 0;  // kClosed: 0 when the frame carried no code
  std::string close_reason;
};

class WebSocket {
 public:
  // Opens "wss://host[:port]/path?query" (or loopback "ws://"). The connection's I/O runs
  // on `executor` (the strand of the coroutine that will use it). Fails with the
  // resolver's, the socket's, TLS's or the handshake's description.
  static asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect(asio::any_io_executor executor, std::string url,
                                                                     WebSocketOptions options);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next data frame or the end; fails with the read error's description.
  asio::awaitable<Result<WebSocketMessage>> read();
  // The same, or nothing once `deadline` of `clock` has come first. A message that arrives
  // as the deadline passes is answered, never dropped.
  asio::awaitable<Result<std::optional<WebSocketMessage>>> read_until(Clock& clock, Clock::SteadyTime deadline);
  // One text frame; fails with the write error's description.
  asio::awaitable<Status> send_text(std::string text);

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::net
