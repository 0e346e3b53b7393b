/*
 * Runs a TLS WebSocket server on one I/O thread, with a coroutine accepting sockets and one
 * serving each connection. The serving coroutine upgrades the link, greets the client, then
 * records each message before answering it. Answers and messages the test sends go through the
 * connection's queue, which write_loop drains. What the test reads back (targets, frames, pongs,
 * close counts, ended connections) sits behind a mutex with a condition variable for the waits.
 * Connections and their queues have no lock, so public methods reach them only by posting to the
 * I/O thread.
 */
#include "tests/fakes/pusher_server.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <array>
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
#include <boost/asio/write.hpp>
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

// With this token a failed operation gives its error code as the first element of the awaited
// tuple and does not throw, so the coroutines below test `ec` after each step.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One queued action for write_loop. `text` is the message, the ping payload or the close reason,
// depending on the kind; `code` matters only to the two close kinds.
struct Outgoing {
  enum class Kind { kText, kPing, kClose, kCloseFrameOnly, kDrop } kind;
  std::string text;
  uint16_t code = 0;
};

}  // namespace

std::string pusher_channel_auth(const std::string& key, const std::string& secret, const std::string& socket_id,
                                const std::string& channel) {
  // The signed text joins both ids, e.g. "1.4242:room" for channel "room" on the first connection,
  // so a signature holds for one connection and one channel.
  std::string message = socket_id + ":" + channel;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    // High nibble first, lower case: byte 0x3a becomes "3a", and the 32 bytes of SHA-256 become 64
    // digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return key + ":" + hex;
}

// State of one client link. Only the I/O thread touches it, so none of it is locked. `number`
// stays 0 until the WebSocket upgrade has succeeded.
struct Connection {
  Connection(tcp::socket socket, asio::ssl::context& tls) : ws(std::move(socket), tls) {}
  Stream ws;
  int number = 0;
  // The stream allows one message write at a time, so output waits here for write_loop.
  std::deque<Outgoing> queue;
  bool writing = false;
  // Once set, enqueue discards new output and write_loop takes nothing more from the queue.
  bool gone = false;
  bool holding = false;  // a bare close frame went out; the link is read raw until the client ends it
};

// A close frame from the server (unmasked), as bytes: FIN + opcode 8, length, code, reason.
std::string bare_close_frame(uint16_t code, const std::string& reason) {
  // The code goes first in network byte order: 1000 becomes 0x03 0xE8. A control frame carries at
  // most 125 bytes, so after these two the reason is cut to 123, and the length always fits the
  // single length byte. Code 1000 with "bye" has length 5.
  std::string payload{char(code >> 8), char(code & 0xff)};
  payload += reason.substr(0, 123);
  return std::string{char(0x88), char(payload.size())} + payload;
}

// Everything the I/O thread and the callers share. The options and the port are set before the
// thread starts and stay unchanged, so they are read without the mutex.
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
  int client_closes = 0;               // guarded by mutex
  std::vector<int> ended;              // guarded by mutex
  std::shared_ptr<Connection> latest;  // I/O thread only

  void record_frame(int connection, std::string text) {
    std::lock_guard lock(mutex);
    frames.push_back({connection, std::move(text)});
    changed.notify_all();
  }

  // I/O thread only. Does nothing when no client has connected yet or the connection has ended. A
  // running write_loop picks the new entry up by itself; otherwise one is started.
  void enqueue(std::shared_ptr<Connection> c, Outgoing out) {
    if (!c || c->gone) return;
    c->queue.push_back(std::move(out));
    if (!c->writing) asio::co_spawn(io, write_loop(c), asio::detached);
  }

  // Sends queued actions in order until the queue is empty, the connection is gone or a write
  // fails. Close and drop leave the loop at once, so entries queued behind them are not sent by
  // this run.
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
      } else if (out.kind == Outgoing::Kind::kCloseFrameOnly) {
        // Past the stream's own read, which would answer the client's close frame and end
        // the link: from here the connection is read raw and kept open.
        c->holding = true;
        // The cancel makes serve's pending read fail. As `holding` is already set when serve
        // resumes, it goes on to read_raw and does not mark the connection as ended.
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().cancel(ignored);
        std::string frame = bare_close_frame(out.code, out.text);
        // Written to the TLS layer below the WebSocket stream, so the stream does not know that a
        // close frame went out and starts no closing handshake of its own.
        auto [ec, n] = co_await asio::async_write(c->ws.next_layer(), asio::buffer(frame), kTuple);
        (void)n;
        if (ec) break;
      } else if (out.kind == Outgoing::Kind::kClose) {
        websocket::close_reason reason(static_cast<websocket::close_code>(out.code), out.text.c_str());
        // Sends the close frame and waits for the client's. The stream can send no messages
        // afterwards, hence the break whatever the result.
        auto [ec] = co_await c->ws.async_close(reason, kTuple);
        (void)ec;
        break;
      } else {
        // Closes the TCP socket without a close frame or a TLS shutdown, so the client sees the
        // link break off. The pending read in serve then fails, and serve records the end.
        c->gone = true;
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().close(ignored);
        break;
      }
    }
    c->writing = false;
  }

  // Replies to the two events a client may send here. Text that is not JSON parses to a discarded
  // value, fails the object check and gets no reply, as do other events; serve has recorded them
  // all by then.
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
      // The expected signature is computed from this connection's own socket id, so one made for
      // connection 1 is refused on connection 2.
      if (auth == pusher_channel_auth(options.key, options.secret, socket_id(c->number), channel)) {
        nlohmann::json ok = {{"event", "pusher_internal:subscription_succeeded"}, {"channel", channel}, {"data", "{}"}};
        enqueue(c, {Outgoing::Kind::kText, ok.dump()});
      } else {
        nlohmann::json refused = {
            {"event", "pusher:subscription_error"},
            {"channel", channel},
            {"data", R"({"type":"AuthError","error":"The connection is unauthorized.","status":401})"}};
        enqueue(c, {Outgoing::Kind::kText, refused.dump()});
      }
    }
  }

  // Takes one connection from the TLS handshake to its end. A failure before the upgrade is
  // accepted returns early: such a connection gets no number and appears neither in `targets` nor
  // in `ended`.
  asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    auto [tls_error] = co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    if (tls_error) co_return;
    auto self = shared_from_this();
    // The stream handles control frames inside its reads and they never come out as messages, so
    // this callback is the only place to see pongs and close frames while the stream does the
    // reading.
    c->ws.control_callback([self](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(self->mutex);
      if (kind == websocket::frame_type::close) ++self->client_closes;
      if (kind != websocket::frame_type::pong) return;
      self->pongs.emplace_back(payload);
      self->changed.notify_all();
    });
    beast::http::request<beast::http::string_body> request;
    beast::flat_buffer buffer;
    // The upgrade request is read here and handed to async_accept, which keeps its target at hand
    // for `targets`.
    auto [read_error, n] = co_await beast::http::async_read(c->ws.next_layer(), buffer, request, kTuple);
    (void)n;
    if (read_error || !websocket::is_upgrade(request)) co_return;
    auto [accept_error] = co_await c->ws.async_accept(request, kTuple);
    if (accept_error) co_return;
    {
      std::lock_guard lock(mutex);
      targets.emplace_back(request.target());
      // The number is the list's size after the push, so the first connection is 1 and
      // targets()[0] belongs to it.
      c->number = int(targets.size());
      changed.notify_all();
    }
    // A test woken by the notify above may post a message at once, but it runs only after this
    // coroutine suspends. By then `latest` is set and the greeting is already first in the queue.
    latest = c;
    nlohmann::json data = {{"socket_id", socket_id(c->number)}, {"activity_timeout", 120}};
    // `data` is a string that itself holds JSON, hence the inner dump().
    nlohmann::json hello = {{"event", "pusher:connection_established"}, {"data", data.dump()}};
    enqueue(c, {Outgoing::Kind::kText, hello.dump()});
    for (;;) {
      beast::flat_buffer message;
      auto [ec, size] = co_await c->ws.async_read(message, kTuple);
      (void)size;
      if (ec) break;
      std::string text = beast::buffers_to_string(message.data());
      // Recorded before it is answered, so a client that has the reply can rely on the frame being
      // in frames().
      record_frame(c->number, text);
      answer(c, text);
    }
    if (c->holding) {
      auto reading = read_raw(c);
      co_await std::move(reading);
    }
    // Set before the end is announced, so a message posted after wait_for_end returns is
    // discarded.
    c->gone = true;
    std::lock_guard lock(mutex);
    ended.push_back(c->number);
    changed.notify_all();
  }

  // After a bare close frame: counts a close frame the client sends, until it ends the link.
  asio::awaitable<void> read_raw(std::shared_ptr<Connection> c) {
    for (;;) {
      std::array<char, 512> bytes;
      auto [ec, n] = co_await c->ws.next_layer().async_read_some(asio::buffer(bytes), kTuple);
      if (ec) co_return;
      // The opcode is the low half of a frame's first byte: 0x88 & 0x0f gives 8, a close.
      if (n > 0 && (bytes[0] & 0x0f) == 0x8) {
        std::lock_guard lock(mutex);
        ++client_closes;
      }
    }
  }

  // Each connection gets its own coroutine, so several can be open at once. Closing the acceptor
  // in stop() makes the accept fail, which ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto c = std::make_shared<Connection>(std::move(socket), tls);
      asio::co_spawn(io, serve(c), asio::detached);
    }
  }

  // `pred` runs with the mutex held, so it must read the fields directly; calling a locking getter
  // such as frames() from it would deadlock. Returns false if it still does not hold at the limit.
  template <typename Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

// Each setup step runs only if the one before left `ec` clear. The socket is already listening
// when this returns, so a client may connect at once.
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
  // Binding to port 0 lets the system choose a free port, so the real number is known only now.
  impl->port = impl->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when it has no work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // The raw pointer stays valid because the destructor joins this thread before it releases impl_.
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<PusherServer>(new PusherServer(std::move(impl)));
}

PusherServer::PusherServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PusherServer::~PusherServer() { stop(); }

// A second call finds the thread joined and returns. Must not be called from the I/O thread, which
// would join itself. Connections still open get no close frame, and sends posted later have no
// effect.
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
// Counts all connections that completed the upgrade, including those that have since ended.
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

// Like the other sends, returns before anything is written, and `latest` is looked up only when
// the posted work runs. An older connection still open is not reached.
void PusherServer::send_text(std::string text) {
  asio::post(impl_->io, [impl = impl_, text = std::move(text)] {
    impl->enqueue(impl->latest, {Outgoing::Kind::kText, text});
  });
}
void PusherServer::send_event(const std::string& event, const std::string& data_json) {
  // `data_json` is embedded as a string, not as an object: {"a":1} goes out as "data":"{\"a\":1}".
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
void PusherServer::send_close_frame(uint16_t code, std::string reason) {
  asio::post(impl_->io, [impl = impl_, code, reason = std::move(reason)] {
    impl->enqueue(impl->latest, {Outgoing::Kind::kCloseFrameOnly, reason, code});
  });
}
int PusherServer::client_close_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_closes;
}
// Looks for the number in the list, as connections may end in any order: the end of connection 2
// does not satisfy a wait for 1.
bool PusherServer::wait_for_end(int connection, std::chrono::milliseconds limit) const {
  return impl_->wait(
      limit, [&] { return std::find(impl_->ended.begin(), impl_->ended.end(), connection) != impl_->ended.end(); });
}
// Goes through the queue too, so messages sent earlier are written before the link is cut.
void PusherServer::drop() {
  asio::post(impl_->io, [impl = impl_] { impl->enqueue(impl->latest, {Outgoing::Kind::kDrop, {}}); });
}

}  // namespace vorn::fakes
