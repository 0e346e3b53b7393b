#include "src/net/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "src/net/url.h"

namespace vorn::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Channel = asio::experimental::channel<void(error_code, WebSocketMessage)>;

bool ends_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::error::timeout ||
         ec == asio::error::connection_reset;
}

}  // namespace

// One connection over either transport; the reader coroutine and the owner share it.
struct WebSocket::Impl {
  explicit Impl(asio::any_io_executor executor) : channel(executor, 0) {}
  virtual ~Impl() = default;
  virtual asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) = 0;
  virtual asio::awaitable<Status> write_text(std::string text) = 0;
  virtual void drop() = 0;

  // The reader coroutine starts with the first read.
  void start_reading(const asio::any_io_executor& executor, std::shared_ptr<Impl> self) {
    if (reading) return;
    reading = true;
    asio::co_spawn(executor, read_loop(std::move(self)), asio::detached);
  }

  Channel channel;
  bool reading = false;
};

namespace {

template <typename Stream>
struct Connection final : WebSocket::Impl {
  template <typename... Args>
  explicit Connection(asio::any_io_executor executor, Args&&... args)
      : Impl(executor), ws(std::forward<Args>(args)...) {
    // The peer's close frame ends the connection where it stands: left to itself the stream
    // would answer it and then wait for the peer to end the TCP connection, which a peer
    // may put off for as long as it likes. Closing the socket here, inside the read that
    // took the frame, makes that read end at once with nothing sent.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      peer_closed = true;
      error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) override {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      (void)n;
      WebSocketMessage message;
      error_code failure;
      if (peer_closed || ec == websocket::error::closed) {
        ec = websocket::error::closed;
        message.kind = WebSocketMessage::Kind::kClosed;
        message.close_code = static_cast<uint16_t>(ws.reason().code);
        message.close_reason = std::string(ws.reason().reason.c_str());
      } else if (ends_stream(ec)) {
        message.kind = WebSocketMessage::Kind::kEnd;
      } else if (ec) {
        failure = ec;
      } else {
        message.kind = ws.got_text() ? WebSocketMessage::Kind::kText : WebSocketMessage::Kind::kBinary;
        message.payload = beast::buffers_to_string(buffer.data());
      }
      auto [sent] = co_await self->channel.async_send(failure, std::move(message), kTuple);
      if (sent || ec) co_return;
    }
  }

  asio::awaitable<Status> write_text(std::string text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    (void)n;
    if (ec) co_return fail(ec.message());
    co_return ok();
  }

  void drop() override {
    channel.close();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Stream ws;
  bool peer_closed = false;  // set by the close frame, on the connection's strand
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = true;
  std::string host;  // for resolving and verifying: no brackets
  std::string host_header;
  std::string port;
  std::string resource;  // path and query
  bool is_ip = false;
};

Result<Target> target_of(const std::string& text, const WebSocketOptions& options) {
  auto url = parse_url(text);
  if (!url) return fail(url.error());
  Target t;
  if (url->scheme == "ws") {
    if (!options.allow_loopback_plain || !url->host_is_loopback()) return fail("plain ws is refused: " + text);
    t.tls = false;
  } else if (url->scheme != "wss") {
    return fail("not a WebSocket address: " + text);
  }
  t.host = url->host;
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  error_code not_ip;
  asio::ip::make_address(t.host, not_ip);
  t.is_ip = !not_ip;
  auto port = url->port_or_default();
  t.port = std::to_string(port.value_or(443));
  t.host_header = url->host + (url->port ? ":" + std::to_string(*url->port) : "");
  t.resource = url->path + (url->query ? "?" + *url->query : "");
  return t;
}

Result<std::shared_ptr<ssl::context>> tls_context(const WebSocketOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return fail(ec.message());
  if (options.extra_ca_file) {
    context->load_verify_file(*options.extra_ca_file, ec);
    if (ec) return fail(*options.extra_ca_file + ": " + ec.message());
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

template <typename Stream>
asio::awaitable<Status> tcp_connect(Stream& ws, const Target& t) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
  if (resolve_error) co_return fail(resolve_error.message());
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connect_error) co_return fail(connect_error.message());
  co_return ok();
}

template <typename Stream>
asio::awaitable<Status> ws_handshake(Stream& ws, const Target& t) {
  auto [ec] = co_await ws.async_handshake(t.host_header, t.resource, kTuple);
  if (ec) co_return fail(ec.message());
  co_return ok();
}

// Names the host the certificate must be made out to; OpenSSL's own check, so that a
// mismatch comes back as the verification's result like every other certificate fault.
bool expect_host(SSL* tls, const Target& t) {
  if (t.is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), t.host.c_str()) == 1;
  SSL_set_hostflags(tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(tls, t.host.c_str()) == 1;
}

// A failed TLS handshake, with a certificate fault named by its cause in the words the HTTP
// client uses (expired, wrong host, untrusted), rather than "certificate verify failed".
std::string tls_failure(SSL* tls, const error_code& ec, const Target& t) {
  long verify = SSL_get_verify_result(tls);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", t.host);
  if (verify != X509_V_OK) return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verify));
  return ec.message();
}

// Keeps the TLS context alive as long as the stream that uses it.
struct TlsConnection {
  std::shared_ptr<ssl::context> context;
  std::shared_ptr<Connection<TlsStream>> connection;
};

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->drop();
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(asio::any_io_executor executor, std::string url,
                                                                       WebSocketOptions options) {
  auto target = target_of(url, options);
  if (!target) co_return fail(target.error());
  if (!target->tls) {
    auto plain = std::make_shared<Connection<PlainStream>>(executor, executor);
    if (auto connected = co_await tcp_connect(plain->ws, *target); !connected) co_return fail(connected.error());
    if (auto shaken = co_await ws_handshake(plain->ws, *target); !shaken) co_return fail(shaken.error());
    co_return std::unique_ptr<WebSocket>(new WebSocket(plain));
  }
  auto context = tls_context(options);
  if (!context) co_return fail(context.error());
  // The context is owned by a holder that outlives the stream through the aliasing below.
  auto holder = std::make_shared<TlsConnection>();
  holder->context = *context;
  holder->connection = std::make_shared<Connection<TlsStream>>(executor, executor, *holder->context);
  auto& ws = holder->connection->ws;
  auto& tls = ws.next_layer();
  if (!target->is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str()))
    co_return fail("TLS: cannot set the server name");
  if (!expect_host(tls.native_handle(), *target)) co_return fail("TLS: cannot set the expected host");
  if (auto connected = co_await tcp_connect(ws, *target); !connected) co_return fail(connected.error());
  auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (tls_error) co_return fail(tls_failure(tls.native_handle(), tls_error, *target));
  if (auto shaken = co_await ws_handshake(ws, *target); !shaken) co_return fail(shaken.error());
  std::shared_ptr<Impl> impl(holder, holder->connection.get());
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

namespace {

Result<WebSocketMessage> received(const error_code& ec, WebSocketMessage message) {
  if (ec == asio::experimental::channel_errc::channel_closed) return fail("connection dropped");
  if (ec) return fail(ec.message());
  return message;
}

}  // namespace

asio::awaitable<Result<WebSocketMessage>> WebSocket::read() {
  auto executor = co_await asio::this_coro::executor;
  impl_->start_reading(executor, impl_);
  auto [ec, message] = co_await impl_->channel.async_receive(kTuple);
  co_return received(ec, std::move(message));
}

asio::awaitable<Result<std::optional<WebSocketMessage>>> WebSocket::read_until(Clock& clock,
                                                                               Clock::SteadyTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  impl_->start_reading(executor, impl_);
  // A group, not `||`: it hands back the receive's outcome also when the deadline ended
  // first, so a message taken in that same moment is still answered.
  auto receive = impl_->channel.async_receive(asio::deferred);
  auto sleep = asio::co_spawn(executor, clock.sleep_until(deadline), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(sleep));
  auto [order, ec, message, slept] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)slept;
  // Only a cancelled receive took nothing. Any other code came through the channel from
  // the read loop (operation_aborted too, for a stream a failed send broke) and is the
  // link's end.
  if (ec == asio::experimental::channel_errc::channel_cancelled) co_return std::optional<WebSocketMessage>();
  auto outcome = received(ec, std::move(message));
  if (!outcome) co_return fail(outcome.error());
  co_return std::optional<WebSocketMessage>(std::move(*outcome));
}

asio::awaitable<Status> WebSocket::send_text(std::string text) {
  co_return co_await impl_->write_text(std::move(text));
}

}  // namespace vorn::net
