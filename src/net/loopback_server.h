#pragma once
// An HTTP/1.1 and WebSocket server on 127.0.0.1 (Boost.Beast): the ground of the pages a
// browser loads from the program. It reads requests and answers each with what its
// handler returns; an upgrade request the handler accepts becomes a WebSocket link that
// carries text and binary messages both ways. It knows nothing of what the pages are.
//
// Received messages reach their receiver in pieces as they arrive, so a large message is
// never held twice. With a message limit, a message that passes it is read to its end and
// dropped as it comes: its receiver is told so and the link stays up.
//
// Bounds, so that no peer grows the process without end:
// - A link's outgoing messages wait in a queue while the peer reads; past the queue limit
//   (the messages behind the one being written) the link is dropped, with one log line:
//   a peer that stops reading loses its link, not the process's memory.
// - At most `max_connections` HTTP connections are open (a link no longer counts); a new
//   one beyond that closes the one that has waited longest since its accept or its last
//   answer.
//
// Threads: the server runs on a thread of its own; every call of the handler and of the
// receivers runs there, one at a time. A WebSocketLink may be used from any thread; its
// messages go out one at a time, in the order sent.
// A failed accept (no descriptor left) is tried again after a short pause on the clock,
// so a lasting failure costs no processor and the waiting connections are served once it
// passes.
// Ownership: the handler, and a clock given in the options, must outlive the server.
// Destroying the server ends every connection; a link kept after that, or after its
// connection ended, sends nothing.
// Failures are the system's texts.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/core/result.h"

namespace vorn {
class Clock;
}  // namespace vorn

namespace vorn::net {

struct LoopbackRequest {
  std::string method;  // as sent: "GET", "HEAD", ...
  std::string target;  // the path and query as sent
  std::string origin;  // the Origin header; "" when there is none
};

struct LoopbackResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order; Content-Length is added
  std::vector<uint8_t> body;
};

// The sending side of one WebSocket connection.
class WebSocketLink {
 public:
  struct Impl;
  explicit WebSocketLink(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Queues the message; past the queue limit the link is dropped instead (as by close()).
  void send_text(std::string text);
  void send_binary(std::vector<uint8_t> bytes);
  // Drops the connection at once, without a close frame; the receiver then hears closed().
  void close();

 private:
  std::weak_ptr<Impl> impl_;
};

enum class MessageEnd {
  kComplete,
  kTooLarge,  // it passed the limit: the pieces from the one that crossed it on were dropped
};

// What one link receives, in order, on the server's thread.
class WebSocketReceiver {
 public:
  virtual ~WebSocketReceiver() = default;
  // The handshake is done; `link` sends on this connection.
  virtual void opened(std::shared_ptr<WebSocketLink> link) = 0;
  // Each message: its beginning, its pieces (none for an empty one), its end.
  virtual void message_begins(bool binary) = 0;
  virtual void message_piece(std::span<const uint8_t> bytes) = 0;
  virtual void message_ends(MessageEnd end) = 0;
  // The link ended (the peer closed it or went away, or close() was called); a message
  // begun and not ended stays unfinished. Nothing follows.
  virtual void closed() = 0;
};

// An upgrade request's outcome: a receiver accepts it; without one `refusal` is the
// answer, and the connection closes after it.
struct LoopbackUpgrade {
  std::unique_ptr<WebSocketReceiver> receiver;
  LoopbackResponse refusal;
};

class LoopbackHandler {
 public:
  virtual ~LoopbackHandler() = default;
  // The answer to a request that asks no upgrade. For a HEAD request only its head is sent,
  // with the Content-Length of its body, so it should carry the body a GET would get.
  virtual LoopbackResponse answer(const LoopbackRequest& request) = 0;
  virtual LoopbackUpgrade upgrade(const LoopbackRequest& request) = 0;
};

// What a link may hold for a peer that does not read: well above what a reading page lets
// pile up (it drains at the speed of the loopback), far below what would hurt the process.
inline constexpr uint64_t kDefaultQueuedBytes = uint64_t{256} << 20;
// Open HTTP connections: a browser opens a few per page.
inline constexpr std::size_t kDefaultMaxConnections = 128;

struct LoopbackServerOptions {
  uint16_t port = 0;               // 0: a free port the system picks
  uint64_t max_message_bytes = 0;  // the most one received message may carry; 0: no limit
  Clock* clock = nullptr;          // times the pause after a failed accept; nullptr: the system's
  // The most bytes of a link's messages waiting behind the one being written.
  uint64_t max_queued_bytes = kDefaultQueuedBytes;
  std::size_t max_connections = kDefaultMaxConnections;  // at least 1
};

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 and serves on a thread of its own.
  static Result<std::unique_ptr<LoopbackServer>> start(LoopbackHandler& handler, LoopbackServerOptions options);
  // Ends every connection and joins the thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::net
