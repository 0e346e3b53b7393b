#include "src/net/loopback_server.h"

#include <deque>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "src/net/loopback_socket.h"

namespace vorn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadPiece = 256 * 1024;  // bytes taken from the socket at a time

using WsStream = websocket::stream<beast::tcp_stream>;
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

}  // namespace

// One accepted WebSocket: its stream, its write queue. Frames are written one at a time,
// in order, on the server's thread.
struct WebSocketLink::Impl : std::enable_shared_from_this<WebSocketLink::Impl> {
  explicit Impl(WsStream s) : ws(std::move(s)) {}

  struct Frame {
    bool text;
    std::vector<uint8_t> bytes;
  };

  asio::awaitable<void> run(WebSocketReceiver& receiver, uint64_t limit);
  void send(Frame frame);
  void write_next();

  WsStream ws;
  std::deque<Frame> queue;  // on the server's thread only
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
    self->queue.push_back(std::move(frame));
    if (self->queue.size() == 1) self->write_next();
  });
}

void WebSocketLink::Impl::write_next() {
  Frame& frame = queue.front();
  ws.text(frame.text);
  ws.async_write(asio::buffer(frame.bytes), [self = shared_from_this()](beast::error_code error, size_t) {
    self->queue.pop_front();
    if (error) {
      self->queue.clear();
      return;
    }
    if (!self->queue.empty()) self->write_next();
  });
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
  asio::post(impl->ws.get_executor(), [impl] {
    beast::error_code ignored;
    impl->ws.next_layer().socket().close(ignored);
  });
}

struct LoopbackServer::Impl {
  Impl(LoopbackHandler& h, LoopbackServerOptions o) : handler(h), options(o) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(LoopbackConnection connection);
  // Takes the stream over for the link's whole life.
  asio::awaitable<void> run_link(beast::tcp_stream& stream, const http::request<http::string_body>& request);

  LoopbackHandler& handler;
  LoopbackServerOptions options;
  asio::io_context io;
  std::optional<LoopbackListener> listener;
  std::thread thread;
  uint16_t port = 0;
};

asio::awaitable<void> LoopbackServer::Impl::accept_loop() {
  for (;;) {
    auto connection = co_await listener->accept();
    // A failed accept (the peer gave up while queued, no descriptor left) costs that
    // connection only; the loop ends when the server stops.
    if (!connection) continue;
    asio::co_spawn(io, serve(std::move(*connection)), asio::detached);
  }
}

asio::awaitable<void> LoopbackServer::Impl::serve(LoopbackConnection connection) {
  beast::tcp_stream stream(std::move(connection.impl().socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [error, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (error) co_return;
    if (websocket::is_upgrade(request)) {
      co_await run_link(stream, request);
      co_return;
    }
    Response response = response_of(handler.answer(request_of(request)), request.version(), request.keep_alive());
    auto [write_error, w] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> LoopbackServer::Impl::run_link(beast::tcp_stream& stream,
                                                     const http::request<http::string_body>& request) {
  LoopbackUpgrade upgrade = handler.upgrade(request_of(request));
  if (!upgrade.receiver) {
    // The connection ends with the refusal.
    Response refusal = response_of(std::move(upgrade.refusal), request.version(), false);
    co_await http::async_write(stream, refusal, kTuple);
    co_return;
  }
  auto link = std::make_shared<WebSocketLink::Impl>(WsStream(std::move(stream)));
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
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t LoopbackServer::port() const { return impl_->port; }

}  // namespace vorn::net
