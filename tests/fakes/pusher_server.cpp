#include "tests/fakes/pusher_server.h"

#include <openssl/hmac.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace vorn::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Outgoing {
  enum class Kind { kText, kPing, kClose, kDrop } kind;
  std::string text;
  uint16_t code = 0;
};

}  // namespace

std::string pusher_channel_auth(const std::string& key, const std::string& secret, const std::string& socket_id,
                                const std::string& channel) {
  std::string message = socket_id + ":" + channel;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return key + ":" + hex;
}

struct Connection {
  Connection(tcp::socket socket, asio::ssl::context& tls) : ws(std::move(socket), tls) {}
  Stream ws;
  int number = 0;
  std::deque<Outgoing> queue;
  bool writing = false;
  bool gone = false;
};

struct PusherServer::Impl : std::enable_shared_from_this<PusherServer::Impl> {
  explicit Impl(Options o) : options(std::move(o)), tls(asio::ssl::context::tls_server), acceptor(io) {}

  Options options;
  asio::io_context io;
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> targets;    // guarded by mutex
  std::vector<PusherFrame> frames;     // guarded by mutex
  std::vector<std::string> pongs;      // guarded by mutex
  std::shared_ptr<Connection> latest;  // I/O thread only

  void record_frame(int connection, std::string text) {
    std::lock_guard lock(mutex);
    frames.push_back({connection, std::move(text)});
    changed.notify_all();
  }

  void enqueue(std::shared_ptr<Connection> c, Outgoing out) {
    if (!c || c->gone) return;
    c->queue.push_back(std::move(out));
    if (!c->writing) asio::co_spawn(io, write_loop(c), asio::detached);
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Connection> c) {
    c->writing = true;
    while (!c->queue.empty() && !c->gone) {
      Outgoing out = std::move(c->queue.front());
      c->queue.pop_front();
      if (out.kind == Outgoing::Kind::kText) {
        c->ws.text(true);
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(out.text), kTuple);
        (void)n;
        if (ec) break;
      } else if (out.kind == Outgoing::Kind::kPing) {
        websocket::ping_data payload(out.text.c_str());
        auto [ec] = co_await c->ws.async_ping(payload, kTuple);
        if (ec) break;
      } else if (out.kind == Outgoing::Kind::kClose) {
        websocket::close_reason reason(static_cast<websocket::close_code>(out.code), out.text.c_str());
        auto [ec] = co_await c->ws.async_close(reason, kTuple);
        (void)ec;
        break;
      } else {
        c->gone = true;
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().close(ignored);
        break;
      }
    }
    c->writing = false;
  }

  void answer(const std::shared_ptr<Connection>& c, const std::string& text) {
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (!frame.is_object() || !frame.contains("event") || !frame["event"].is_string()) return;
    std::string event = frame["event"];
    if (event == "pusher:ping") {
      enqueue(c, {Outgoing::Kind::kText, R"({"event":"pusher:pong","data":"{}"})"});
    } else if (event == "pusher:subscribe") {
      auto data = frame.value("data", nlohmann::json::object());
      std::string channel = data.value("channel", "");
      std::string auth = data.value("auth", "");
      if (auth == pusher_channel_auth(options.key, options.secret, socket_id(c->number), channel)) {
        nlohmann::json ok = {{"event", "pusher_internal:subscription_succeeded"}, {"channel", channel}, {"data", "{}"}};
        enqueue(c, {Outgoing::Kind::kText, ok.dump()});
      } else {
        enqueue(c, {Outgoing::Kind::kText,
                    R"({"event":"pusher:error","data":{"code":4009,"message":"Connection not authorized"}})"});
      }
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    auto [tls_error] = co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    if (tls_error) co_return;
    auto self = shared_from_this();
    c->ws.control_callback([self, c](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(self->mutex);
      self->pongs.emplace_back(payload);
      self->changed.notify_all();
    });
    beast::http::request<beast::http::string_body> request;
    beast::flat_buffer buffer;
    auto [read_error, n] = co_await beast::http::async_read(c->ws.next_layer(), buffer, request, kTuple);
    (void)n;
    if (read_error || !websocket::is_upgrade(request)) co_return;
    auto [accept_error] = co_await c->ws.async_accept(request, kTuple);
    if (accept_error) co_return;
    {
      std::lock_guard lock(mutex);
      targets.emplace_back(request.target());
      c->number = int(targets.size());
      changed.notify_all();
    }
    latest = c;
    nlohmann::json data = {{"socket_id", socket_id(c->number)}, {"activity_timeout", 120}};
    nlohmann::json hello = {{"event", "pusher:connection_established"}, {"data", data.dump()}};
    enqueue(c, {Outgoing::Kind::kText, hello.dump()});
    for (;;) {
      beast::flat_buffer message;
      auto [ec, size] = co_await c->ws.async_read(message, kTuple);
      (void)size;
      if (ec) break;
      std::string text = beast::buffers_to_string(message.data());
      record_frame(c->number, text);
      answer(c, text);
    }
    c->gone = true;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto c = std::make_shared<Connection>(std::move(socket), tls);
      asio::co_spawn(io, serve(c), asio::detached);
    }
  }

  template <typename Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

Result<std::unique_ptr<PusherServer>> PusherServer::start(Options options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  beast::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(impl->options.tls.certificate_chain_pem), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(impl->options.tls.private_key_pem), asio::ssl::context::pem, ec);
  if (ec) return fail("tls: " + ec.message());
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<PusherServer>(new PusherServer(std::move(impl)));
}

PusherServer::PusherServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PusherServer::~PusherServer() { stop(); }

void PusherServer::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::string PusherServer::endpoint() const { return "wss://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> PusherServer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}
int PusherServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return int(impl_->targets.size());
}
std::vector<PusherFrame> PusherServer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}
std::vector<std::string> PusherServer::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}
bool PusherServer::wait_for_connections(int count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return int(impl_->targets.size()) >= count; });
}
bool PusherServer::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->frames.size() >= count; });
}
bool PusherServer::wait_for_pongs(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->pongs.size() >= count; });
}

void PusherServer::send_text(std::string text) {
  asio::post(impl_->io, [impl = impl_, text = std::move(text)] {
    impl->enqueue(impl->latest, {Outgoing::Kind::kText, text});
  });
}
void PusherServer::send_event(const std::string& event, const std::string& data_json) {
  nlohmann::json frame = {{"event", event}, {"data", data_json}};
  send_text(frame.dump());
}
void PusherServer::send_ping(std::string payload) {
  asio::post(impl_->io, [impl = impl_, payload = std::move(payload)] {
    impl->enqueue(impl->latest, {Outgoing::Kind::kPing, payload});
  });
}
void PusherServer::close(uint16_t code, std::string reason) {
  asio::post(impl_->io, [impl = impl_, code, reason = std::move(reason)] {
    impl->enqueue(impl->latest, {Outgoing::Kind::kClose, reason, code});
  });
}
void PusherServer::drop() {
  asio::post(impl_->io, [impl = impl_] { impl->enqueue(impl->latest, {Outgoing::Kind::kDrop, {}}); });
}

}  // namespace vorn::fakes
