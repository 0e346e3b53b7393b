#include "src/net/loopback_server.h"

#include <malloc.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/net/loopback_socket.h"

namespace vorn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadPiece = 256 * 1024;  // bytes taken from the socket at a time
// The pause after a failed accept: a lasting failure (no descriptor left) would otherwise
// make the loop spin, and the pages come back within it once the failure passes.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A link that let this much wait gives the memory back when it ends (see ~Impl).
constexpr uint64_t kGiveBackAfter = uint64_t{32} << 20;

// A connection's stream with the bytes read from it and not yet used: the HTTP reader
// reads past a request's end, and what it read there belongs to what follows (the next
// request, or the first WebSocket frames sent with the upgrade request). Reads take those
// bytes first, then read the socket directly.
struct ConnectionStream : beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer> {
  using buffered_read_stream::buffered_read_stream;

  // A WebSocket ends its link through these: they end the socket underneath.
  friend void teardown(beast::role_type role, ConnectionStream& stream, beast::error_code& error) {
    using websocket::teardown;
    teardown(role, stream.next_layer(), error);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, ConnectionStream& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
  }
};

using WsStream = websocket::stream<ConnectionStream>;
using Response = http::response<http::vector_body<uint8_t>>;

LoopbackRequest request_of(const http::request<http::string_body>& request) {
  return {std::string(request.method_string()), std::string(request.target()),
          std::string(request[http::field::origin])};
}

Response response_of(LoopbackResponse answer, unsigned version, bool keep_alive) {
  Response response;
  response.version(version);
  response.result(answer.status);
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// Writes the answer whole, or only its head for a HEAD request: the head keeps the
// Content-Length of the body a GET gets, and a body would be read as the start of the
// next answer on a kept-alive connection.
asio::awaitable<beast::error_code> write_answer(beast::tcp_stream& stream, Response& response, bool head_only) {
  if (!head_only) {
    auto [error, n] = co_await http::async_write(stream, response, kTuple);
    co_return error;
  }
  http::response_serializer<http::vector_body<uint8_t>> serializer(response);
  auto [error, n] = co_await http::async_write_header(stream, serializer, kTuple);
  co_return error;
}

}  // namespace

// One accepted WebSocket: its stream, its write queue. Frames are written one at a time,
// in order, on the server's thread.
struct WebSocketLink::Impl : std::enable_shared_from_this<WebSocketLink::Impl> {
  Impl(WsStream s, uint64_t queue_limit) : ws(std::move(s)), max_waiting(queue_limit) {}
  // The frames a peer let pile up are many large blocks, freed together now: the allocator
  // keeps such memory for the process (its arenas are trimmed only at their top), so that a
  // few peers that stopped reading would leave it hundreds of MiB larger for good. It is given
  // back to the system here, once, when the link held that much.
  ~Impl() {
    if (most_waiting >= kGiveBackAfter) ::malloc_trim(0);
  }

  struct Frame {
    bool text;
    std::vector<uint8_t> bytes;
  };

  asio::awaitable<void> run(WebSocketReceiver& receiver, uint64_t limit);
  void send(Frame frame);
  void write_next();
  void drop_for_not_reading(uint64_t refused);
  void close_socket();

  WsStream ws;
  const uint64_t max_waiting;
  // On the server's thread only: the frame being written first, then those waiting.
  std::deque<Frame> queue;
  uint64_t waiting_bytes = 0;  // of the frames behind the first
  uint64_t most_waiting = 0;   // the most waiting_bytes was, a refused frame included
  bool dropped = false;        // sends are let go from then on
};

// Reads message after message until the link ends.
asio::awaitable<void> WebSocketLink::Impl::run(WebSocketReceiver& receiver, uint64_t limit) {
  // The limit is ours, checked piece by piece: Beast's own would close the link on a
  // message that is too big, and its buffer would hold the whole message.
  ws.read_message_max(0);
  std::vector<uint8_t> piece(kReadPiece);
  for (;;) {
    uint64_t received = 0;
    bool dropping = false;
    bool first = true;
    do {
      auto buffer = asio::buffer(piece);
      auto [error, size] = co_await ws.async_read_some(buffer, kTuple);
      if (error) {
        receiver.closed();
        co_return;
      }
      if (first) receiver.message_begins(ws.got_binary());
      first = false;
      received += size;
      if (limit != 0 && received > limit) dropping = true;
      if (!dropping && size != 0) receiver.message_piece({piece.data(), size});
    } while (!ws.is_message_done());
    receiver.message_ends(dropping ? MessageEnd::kTooLarge : MessageEnd::kComplete);
  }
}

void WebSocketLink::Impl::send(Frame frame) {
  asio::post(ws.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
    if (self->dropped) return;
    if (self->queue.empty()) {
      // Written at once, whatever its size: one message never costs the link.
      self->queue.push_back(std::move(frame));
      self->write_next();
      return;
    }
    uint64_t size = frame.bytes.size();
    self->most_waiting = std::max(self->most_waiting, self->waiting_bytes + size);
    if (self->waiting_bytes + size > self->max_waiting) return self->drop_for_not_reading(size);
    self->waiting_bytes += size;
    self->queue.push_back(std::move(frame));
  });
}

void WebSocketLink::Impl::write_next() {
  Frame& frame = queue.front();
  ws.text(frame.text);
  ws.async_write(asio::buffer(frame.bytes), [self = shared_from_this()](beast::error_code error, size_t) {
    self->queue.pop_front();
    if (error) {
      self->queue.clear();
      self->waiting_bytes = 0;
      return;
    }
    if (self->queue.empty()) return;
    self->waiting_bytes -= self->queue.front().bytes.size();
    self->write_next();
  });
}

// The peer has let more than the limit pile up: the waiting frames go at once and the
// link ends. The frame being written stays until its write completes (it is the buffer
// of that write).
void WebSocketLink::Impl::drop_for_not_reading(uint64_t refused) {
  dropped = true;
  log_error("loopback server: ", "dropped a link whose peer stopped reading (" +
                                     std::to_string(waiting_bytes + refused) + " bytes waiting, limit " +
                                     std::to_string(max_waiting) + ")");
  if (!queue.empty()) queue.resize(1);
  waiting_bytes = 0;
  close_socket();
}

void WebSocketLink::Impl::close_socket() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

void WebSocketLink::send_text(std::string text) {
  if (auto impl = impl_.lock()) impl->send({true, std::vector<uint8_t>(text.begin(), text.end())});
}

void WebSocketLink::send_binary(std::vector<uint8_t> bytes) {
  if (auto impl = impl_.lock()) impl->send({false, std::move(bytes)});
}

void WebSocketLink::close() {
  auto impl = impl_.lock();
  if (!impl) return;
  asio::post(impl->ws.get_executor(), [impl] { impl->close_socket(); });
}

struct LoopbackServer::Impl {
  Impl(LoopbackHandler& h, LoopbackServerOptions o)
      : handler(h), options(o), clock(o.clock ? *o.clock : system_clock) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(LoopbackConnection connection);
  // Takes the stream over for the link's whole life.
  asio::awaitable<void> run_link(ConnectionStream& stream, const http::request<http::string_body>& request);

  // Takes a new HTTP connection into the line, closing the longest waiting at the cap.
  uint64_t admit(ConnectionStream& stream);
  // Back to the end of the line after an answer; false when the connection was closed
  // meanwhile to make room.
  bool requeue(uint64_t& turn, ConnectionStream& stream);

  LoopbackHandler& handler;
  LoopbackServerOptions options;
  SystemClock system_clock;
  Clock& clock;                              // the options' clock, else system_clock
  asio::cancellation_signal stop_accepting;  // on the server's thread
  // The open HTTP connections by the turn they took when they last began to wait (accept,
  // end of an answer): the first waited longest. On the server's thread only; before `io`,
  // whose destruction ends the connections' coroutines, which leave it.
  std::map<uint64_t, ConnectionStream*> connections;
  uint64_t next_turn = 0;
  asio::io_context io;
  std::optional<LoopbackListener> listener;
  std::thread thread;
  uint16_t port = 0;
};

asio::awaitable<void> LoopbackServer::Impl::accept_loop() {
  bool failing = false;  // the last accept failed; its failure was logged
  for (;;) {
    auto connection = co_await listener->accept();
    if (connection) {
      failing = false;
      asio::co_spawn(io, serve(std::move(*connection)), asio::detached);
      continue;
    }
    // A failure (no descriptor left) may last: the connections wait in the queue while
    // the loop pauses, and are taken once it passes. One line for a run of failures.
    if (!failing) log_error("loopback server: accept failed, trying again: ", connection.error());
    failing = true;
    co_await clock.sleep_for(kAcceptRetry);
  }
}

uint64_t LoopbackServer::Impl::admit(ConnectionStream& stream) {
  while (!connections.empty() && connections.size() >= std::max<std::size_t>(options.max_connections, 1)) {
    auto longest = connections.begin();
    beast::error_code ignored;
    longest->second->next_layer().socket().close(ignored);
    connections.erase(longest);
  }
  uint64_t turn = next_turn++;
  connections[turn] = &stream;
  return turn;
}

bool LoopbackServer::Impl::requeue(uint64_t& turn, ConnectionStream& stream) {
  if (connections.erase(turn) == 0) return false;
  turn = next_turn++;
  connections[turn] = &stream;
  return true;
}

asio::awaitable<void> LoopbackServer::Impl::serve(LoopbackConnection connection) {
  ConnectionStream stream(std::move(connection.impl().socket));
  uint64_t turn = admit(stream);
  // Out of the line however the coroutine ends (also when the server's end destroys it).
  struct Leave {
    std::map<uint64_t, ConnectionStream*>& line;
    const uint64_t& turn;
    ~Leave() { line.erase(turn); }
  } leave{connections, turn};
  for (;;) {
    http::request<http::string_body> request;
    auto [error, n] = co_await http::async_read(stream.next_layer(), stream.buffer(), request, kTuple);
    if (error) co_return;
    if (websocket::is_upgrade(request)) {
      // A link is no HTTP connection waiting: it has its own bounds.
      connections.erase(turn);
      co_await run_link(stream, request);
      co_return;
    }
    Response response = response_of(handler.answer(request_of(request)), request.version(), request.keep_alive());
    bool head_only = request.method() == http::verb::head;
    beast::error_code write_error = co_await write_answer(stream.next_layer(), response, head_only);
    if (write_error || !request.keep_alive()) co_return;
    if (!requeue(turn, stream)) co_return;
  }
}

asio::awaitable<void> LoopbackServer::Impl::run_link(ConnectionStream& stream,
                                                     const http::request<http::string_body>& request) {
  LoopbackUpgrade upgrade = handler.upgrade(request_of(request));
  if (!upgrade.receiver) {
    // The connection ends with the refusal.
    Response refusal = response_of(std::move(upgrade.refusal), request.version(), false);
    co_await http::async_write(stream.next_layer(), refusal, kTuple);
    co_return;
  }
  auto link = std::make_shared<WebSocketLink::Impl>(WsStream(std::move(stream)), options.max_queued_bytes);
  auto [accept_error] = co_await link->ws.async_accept(request, kTuple);
  if (accept_error) co_return;
  upgrade.receiver->opened(std::make_shared<WebSocketLink>(link));
  co_await link->run(*upgrade.receiver, options.max_message_bytes);
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(LoopbackHandler& handler, LoopbackServerOptions options) {
  auto impl = std::make_unique<Impl>(handler, options);
  auto listener = LoopbackListener::bind(impl->io.get_executor(), options.port);
  if (!listener) return fail(listener.error());
  auto port = listener->port();
  if (!port) return fail(port.error());
  impl->listener.emplace(std::move(*listener));
  impl->port = *port;
  auto until_stopped = asio::bind_cancellation_slot(impl->stop_accepting.slot(), asio::detached);
  asio::co_spawn(impl->io, impl->accept_loop(), until_stopped);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() {
  // The pending accept or pause is cancelled first, so that a clock of the owner's holds
  // nothing of this server once it is gone.
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->stop_accepting.emit(asio::cancellation_type::terminal);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t LoopbackServer::port() const { return impl_->port; }

}  // namespace vorn::net
