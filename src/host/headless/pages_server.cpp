#include "src/host/headless/pages_server.h"

#include <openssl/rand.h>

#include <deque>
#include <map>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "src/assets/serve_asset.h"
#include "src/core/error.h"
#include "src/core/log.h"
#include "src/host/app.h"
#include "src/host/headless/host_js.h"

namespace vorn::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for window tokens");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The value of `name` in the query of a request target, undecoded (tokens are hex).
std::string query_value(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

class WsSession;

struct PagesServer::Impl {
  HeadlessPlatform& platform;
  const AssetTable& assets;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  std::mutex mutex;
  std::map<std::string, std::string> token_to_label;             // guarded by mutex
  std::map<std::string, std::string> label_to_token;             // guarded by mutex
  std::map<std::string, std::set<std::shared_ptr<WsSession>>> sessions;  // by label; guarded by mutex

  Impl(HeadlessPlatform& p, const AssetTable& a) : platform(p), assets(a) {}

  std::optional<std::string> label_for(const std::string& token) {
    std::lock_guard lock(mutex);
    auto it = token_to_label.find(token);
    if (it == token_to_label.end()) return std::nullopt;
    return it->second;
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  http::response<http::vector_body<uint8_t>> answer(const http::request<http::string_body>& request);
  void remove_session(const std::string& label, const std::shared_ptr<WsSession>& session);
};

// One page's WebSocket. Frames are written one at a time, in order, on the session's
// strand; calls go to the UI thread and their replies come back from any thread.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(PagesServer::Impl& server, websocket::stream<beast::tcp_stream> ws, std::string label)
      : server_(server), ws_(std::move(ws)), label_(std::move(label)) {}

  asio::awaitable<void> run() {
    ws_.binary(true);
    // The call limit is ours, checked piece by piece: Beast's own would close the link on
    // a call that is too big, and its buffer would hold the whole message beside the call.
    ws_.read_message_max(0);
    std::vector<uint8_t> piece(kReadPiece);
    for (;;) {
      EnvelopeReader reader;
      bool binary = true;
      bool first = true;
      bool failed = false;
      do {
        auto buffer = asio::buffer(piece);
        auto [error, size] = co_await ws_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) {
          failed = true;
          break;
        }
        if (first) binary = ws_.got_binary();
        first = false;
        if (binary) reader.feed(piece.data(), size);
      } while (!ws_.is_message_done());
      if (failed) break;
      if (binary) handle_call(reader);
    }
    server_.remove_session(label_, shared_from_this());
  }

  void send_text(std::string text) { send(Frame{true, std::vector<uint8_t>(text.begin(), text.end())}); }
  void send_binary(std::vector<uint8_t> bytes) { send(Frame{false, std::move(bytes)}); }
  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->ws_.next_layer().socket().close(ignored);
    });
  }

 private:
  static constexpr size_t kReadPiece = 256 * 1024;  // bytes taken from the socket at a time

  struct Frame {
    bool text;
    std::vector<uint8_t> bytes;
  };

  void handle_call(EnvelopeReader& reader) {
    auto envelope = reader.finish();
    if (!envelope) {
      // A call that names itself gets its refusal; the link stays up either way.
      if (auto id = reader.id()) send_text(fmt::format("{{\"id\":{},\"err\":{}}}", *id, Json(envelope.error()).dump()));
      else log_line(fmt::format("pages: dropped a call from window {}: {}", label_, envelope.error()));
      return;
    }
    Invocation invocation;
    invocation.command = std::move(envelope->command);
    invocation.window_label = label_;  // from the token, never from the message
    invocation.origin = Origin{true, server_.origin()};
    invocation.body = std::move(envelope->body);
    invocation.attachments = std::move(envelope->attachments);
    invocation.refusal = std::move(envelope->refusal);
    uint64_t id = envelope->id;
    std::weak_ptr<WsSession> weak = shared_from_this();
    Reply reply = make_reply([weak, id](ReplyValue value) {
      auto self = weak.lock();
      if (!self) return;
      switch (value.kind) {
        case ReplyValue::Kind::kJson:
          self->send_text(fmt::format("{{\"id\":{},\"ok\":{}}}", id, value.json.dump()));
          break;
        case ReplyValue::Kind::kError:
          self->send_text(fmt::format("{{\"id\":{},\"err\":{}}}", id, Json(value.error).dump()));
          break;
        case ReplyValue::Kind::kBytes: {
          std::vector<uint8_t> frame(4 + value.bytes.size());
          for (int i = 0; i < 4; ++i) frame[i] = uint8_t(id >> (8 * i));
          std::copy(value.bytes.begin(), value.bytes.end(), frame.begin() + 4);
          self->send_binary(std::move(frame));
          break;
        }
      }
    });
    App& app = server_.platform.app();
    server_.platform.post([&app, invocation = std::move(invocation), reply]() mutable {
      app.handle_invoke(std::move(invocation), std::move(reply));
    });
  }

  void send(Frame frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(frame));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  void write_next() {
    Frame& frame = queue_.front();
    ws_.text(frame.text);
    ws_.async_write(asio::buffer(frame.bytes), [self = shared_from_this()](beast::error_code error, size_t) {
      self->queue_.pop_front();
      if (error) {
        self->queue_.clear();
        return;
      }
      if (!self->queue_.empty()) self->write_next();
    });
  }

  PagesServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string label_;
  std::deque<Frame> queue_;  // on the stream's executor only
};

void PagesServer::Impl::remove_session(const std::string& label, const std::shared_ptr<WsSession>& session) {
  std::lock_guard lock(mutex);
  auto it = sessions.find(label);
  if (it != sessions.end()) it->second.erase(session);
}

asio::awaitable<void> PagesServer::Impl::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

http::response<http::vector_body<uint8_t>> PagesServer::Impl::answer(const http::request<http::string_body>& request) {
  http::response<http::vector_body<uint8_t>> response;
  response.version(request.version());
  response.set(http::field::cache_control, "no-store");
  std::string_view target = request.target();
  std::string_view path = path_of(target);
  auto plain = [&](http::status status, std::string text) {
    response.result(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body().assign(text.begin(), text.end());
  };
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    plain(http::status::method_not_allowed, "method not allowed");
    return response;
  }
  if (path == "/__vorn/host.js") {
    auto label = label_for(query_value(target, "window"));
    if (!label) {
      plain(http::status::forbidden, "unknown window");
      return response;
    }
    std::string script = host_script(*label, query_value(target, "window"));
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/javascript");
    response.body().assign(script.begin(), script.end());
    return response;
  }
  auto served = serve_asset(assets, path);
  if (!served) {
    plain(http::status::not_found, "not found");
    return response;
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, served->content_type);
  if (served->content_type.starts_with("text/html")) {
    // The host's own script comes first, so the internals object exists before any
    // of the page's modules run.
    std::string html(served->body.begin(), served->body.end());
    std::string token = query_value(target, "window");
    std::string tag = fmt::format("<script src=\"/__vorn/host.js?window={}\"></script>", token);
    auto head = html.find("<head>");
    html.insert(head == std::string::npos ? 0 : head + 6, tag);
    response.body().assign(html.begin(), html.end());
  } else {
    response.body() = std::move(served->body);
  }
  return response;
}

asio::awaitable<void> PagesServer::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [error, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    if (websocket::is_upgrade(request)) {
      auto label = label_for(query_value(request.target(), "window"));
      bool origin_ok = request[http::field::origin] == origin();
      if (path_of(request.target()) != "/__vorn/ipc" || !label || !origin_ok) {
        http::response<http::string_body> refusal{http::status::forbidden, request.version()};
        refusal.set(http::field::content_type, "text/plain");
        refusal.body() = !label ? "unknown window" : "origin not allowed";
        refusal.keep_alive(false);  // the connection ends with the refusal
        refusal.prepare_payload();
        co_await http::async_write(stream, refusal, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
      if (accept_error) co_return;
      auto session = std::make_shared<WsSession>(*this, std::move(ws), *label);
      {
        std::lock_guard lock(mutex);
        sessions[*label].insert(session);
      }
      co_await session->run();
      co_return;
    }
    auto response = answer(request);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, w] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !request.keep_alive()) co_return;
  }
}

Result<std::unique_ptr<PagesServer>> PagesServer::start(HeadlessPlatform& platform, const AssetTable& assets,
                                                        uint16_t port) {
  auto impl = std::make_unique<Impl>(platform, assets);
  beast::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), error);
  if (!error) impl->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(fmt::format("serve pages on 127.0.0.1:{}: {}", port, error_message(error)));
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<PagesServer>(new PagesServer(std::move(impl)));
}

PagesServer::PagesServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PagesServer::~PagesServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t PagesServer::port() const { return impl_->port; }

std::string PagesServer::window_url(const std::string& label) {
  std::string token;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->label_to_token.find(label);
    if (it == impl_->label_to_token.end()) return {};
    token = it->second;
  }
  std::string route = "/";
  for (const auto& window : impl_->platform.windows())
    if (window->label() == label) route = window->route();
  return fmt::format("http://127.0.0.1:{}/index.html?window={}#{}", impl_->port, token, route);
}

void PagesServer::window_created(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  std::string token = random_token();
  impl_->token_to_label[token] = label;
  impl_->label_to_token[label] = token;
}

void PagesServer::window_destroyed(const std::string& label) {
  std::set<std::shared_ptr<WsSession>> closing;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->label_to_token.find(label);
    if (it != impl_->label_to_token.end()) {
      impl_->token_to_label.erase(it->second);
      impl_->label_to_token.erase(it);
    }
    if (auto s = impl_->sessions.find(label); s != impl_->sessions.end()) {
      closing = std::move(s->second);
      impl_->sessions.erase(s);
    }
  }
  for (const auto& session : closing) session->close();
}

void PagesServer::run_page_callback(const std::string& label, uint64_t callback_id, const std::string& payload_json) {
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto s = impl_->sessions.find(label); s != impl_->sessions.end())
      targets.assign(s->second.begin(), s->second.end());
  }
  std::string text = fmt::format("{{\"cb\":{},\"payload\":{}}}", callback_id, payload_json);
  for (const auto& session : targets) session->send_text(text);
}

}  // namespace vorn::host
