/*
 * Runs a scripted HTTP server on loopback, with all network work done by coroutines on one thread.
 * The accept loop starts a coroutine per connection, which reads a request, records it, looks up
 * its handler and writes the scripted answer, then goes round again or closes the socket. Test
 * threads share the routes, the recorded requests and the connection count with that thread under
 * one mutex. Stopping ends the event loop first, joins the thread, and only then destroys the
 * context with its suspended connections.
 */
#include "tests/fakes/fake_service.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/fakes/fake_routes_json.h"

namespace vorn::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using tcp_socket = tcp::socket;
using tls_stream = asio::ssl::stream<tcp::socket>;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a vanished
// client is an ordinary result to test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal reads as many characters from b as a
  // has. The casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// The plain socket under either kind of stream.
tcp_socket& lowest(tcp_socket& s) { return s; }
tcp_socket& lowest(tls_stream& s) { return s.next_layer(); }

// The error-code overloads keep this from throwing when the peer has already disconnected. Under
// TLS it closes the socket beneath the stream, so no TLS closing message is sent.
void close_now(tcp_socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// An absent header gives nullopt, while one sent with no value gives an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::headers_named(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

FakeResponse FakeResponse::json(unsigned status, std::string body) {
  return text(status, "application/json", std::move(body));
}

FakeResponse FakeResponse::text(unsigned status, std::string content_type, std::string body) {
  FakeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

FakeResponse FakeResponse::hang() {
  FakeResponse response;
  response.start = Start::kHang;
  return response;
}

FakeResponse FakeResponse::close() {
  FakeResponse response;
  response.start = Start::kClose;
  return response;
}

// State shared by the public methods and the coroutines. The coroutines hold plain pointers to it,
// so it must stay in place until the thread is joined and the context destroyed.
struct FakeService::Impl {
  Options options;
  // Held by pointer so that stop() can destroy it early. It is declared before the acceptor, which
  // is built from it.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  uint16_t port = 0;
  std::thread thread;
  bool stopped = false;  // guarded by stop_mutex
  std::mutex stop_mutex;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // guarded by mutex
  std::vector<RecordedRequest> requests;                          // guarded by mutex
  std::size_t connections = 0;                                    // guarded by mutex

  // An exact method beats "*" for the same path: with both "GET" and "*" on /a, a GET takes the
  // first and a POST the second. The handler is returned as a copy, so it runs without the lock
  // and may itself add routes or read the requests.
  Handler find_route(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    for (const auto& method : {request.method, std::string("*")}) {
      if (auto it = routes.find({method, request.path}); it != routes.end()) return it->second;
    }
    return nullptr;
  }

  FakeResponse answer(const RecordedRequest& request) {
    // Admin calls branch off before the recording, so they neither show up in the list nor wake a
    // waiting test.
    if (options.admin_routes && request.path.starts_with("/__fake/")) return admin(request);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // The request is announced before its handler runs, so a test can learn that it has arrived
    // even if the answer hangs.
    recorded.notify_all();
    // Handlers run on the only I/O thread, so one that blocks holds up every connection.
    if (Handler handler = find_route(request)) return handler(request);
    return FakeResponse::json(404, R"({"error":"no route"})");
  }

  // The standalone program's control routes: they are not recorded.
  FakeResponse admin(const RecordedRequest& request) {
    if (request.path == "/__fake/routes" && request.method == "POST") {
      auto routes_read = routes_from_json(request.body);
      // The whole text is parsed before the first route is stored, so a rejected upload leaves the
      // table as it was.
      if (!routes_read) return FakeResponse::json(400, requests_error_json(routes_read.error()));
      for (auto& route : *routes_read) {
        std::lock_guard lock(mutex);
        // The handler owns a copy of the response, since routes_read is gone when this function
        // returns.
        routes[{route.method, route.path}] = [response = route.response](const RecordedRequest&) { return response; };
      }
      return FakeResponse::json(200, "{}");
    }
    if (request.path == "/__fake/requests" && request.method == "GET") {
      std::lock_guard lock(mutex);
      return FakeResponse::json(200, requests_to_json(requests));
    }
    if (request.path == "/__fake/requests" && request.method == "DELETE") {
      std::lock_guard lock(mutex);
      requests.clear();
      return FakeResponse::json(200, "{}");
    }
    return FakeResponse::json(404, R"({"error":"no admin route"})");
  }

  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream);
};

namespace {

template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string_view bytes) {
  // async_write completes when all the bytes are sent or an error occurs. It does not copy them,
  // so the caller's buffer must live until the await ends.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return !ec;
}

// Reads until the peer goes away: the way a hanging answer waits.
template <class Stream>
asio::awaitable<void> drain_until_gone(Stream& stream) {
  char sink[4096];
  for (;;) {
    // Reading is how a departed client is noticed; whatever it still sends is thrown away.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

RecordedRequest recorded_from(const http::request<http::string_body>& message, std::string raw) {
  RecordedRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // Only the first '?' splits: "/a?b=1?c" gives path "/a" and query "b=1?c". Without one,
  // substr(0, npos) keeps the whole target as the path.
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  request.raw = std::move(raw);
  return request;
}

// One request from the stream; `pending` carries bytes read past the previous request.
template <class Stream>
asio::awaitable<std::optional<RecordedRequest>> read_request(Stream& stream, std::string& pending) {
  http::request_parser<http::string_body> parser;
  // The parser's default limits would reject large uploads. The body is unlimited here and the
  // head may reach 1 << 20 = 1048576 bytes.
  parser.body_limit(boost::none);
  parser.header_limit(1u << 20);
  // Lets one put() go on from the head into the body instead of stopping at the end of the head.
  parser.eager(true);
  std::string raw;
  bool continued = false;
  char chunk[16384];
  for (;;) {
    // Leftover bytes are parsed before the socket is read; a pipelined request may already be here
    // in full, and waiting for more could then block for ever.
    if (!pending.empty()) {
      beast::error_code ec;
      std::size_t used = parser.put(asio::buffer(pending), ec);
      // Only the bytes the parser took belong to this request. The rest stays in pending for the
      // next round or the next request.
      raw.append(pending, 0, used);
      pending.erase(0, used);
      // need_more just means the message is incomplete; other errors end the connection without an
      // answer.
      if (ec && ec != http::error::need_more) co_return std::nullopt;
      if (parser.is_done()) break;
      // A client that sent this header may hold back its body until told to go on. The flag limits
      // the interim reply to one, and a request that is already complete has left the loop above.
      if (parser.is_header_done() && !continued && iequals(parser.get()[http::field::expect], "100-continue")) {
        continued = true;
        if (!co_await write_all(stream, "HTTP/1.1 100 Continue\r\n\r\n")) co_return std::nullopt;
      }
      // After progress the remainder is tried again at once. If nothing was used, the parser needs
      // more bytes than pending holds, so the socket must be read.
      if (used > 0 && !pending.empty()) continue;
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return std::nullopt;
    pending.append(chunk, n);
  }
  co_return recorded_from(parser.get(), std::move(raw));
}

std::string head_of(const FakeResponse& response, std::size_t body_size) {
  std::string reason = response.reason;
  if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(response.status)));
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  switch (response.framing) {
    case FakeResponse::Framing::kLength:
      // A scripted length is kept even if it is wrong, so a test can announce 100 bytes, send 5
      // and close. Endlessly repeated pieces have no total to announce.
      if (!has_header(response.headers, "Content-Length") && !response.repeat_pieces) {
        head += "Content-Length: " + std::to_string(body_size) + "\r\n";
      }
      break;
    case FakeResponse::Framing::kChunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case FakeResponse::Framing::kUntilClose:
      head += "Connection: close\r\n";
      break;
  }
  return head + "\r\n";
}

// Chunk sizes are hexadecimal: a 26-byte piece is sent as "1a", CRLF, the piece, CRLF. Other
// framings send the piece as it is.
std::string framed(const FakeResponse& response, const std::string& piece) {
  if (response.framing != FakeResponse::Framing::kChunked) return piece;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

// Writes the answer; true when the connection may carry another request.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const FakeResponse& response) {
  std::vector<std::string> pieces = response.pieces;
  // A plain body becomes a single piece, so both forms share the loop below.
  if (pieces.empty() && !response.body.empty()) pieces.push_back(response.body);
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  std::string head = head_of(response, size);
  // The head ends with two line ends. Dropping the last one leaves the header section open for the
  // pieces to extend.
  if (response.pieces_in_head) head.resize(head.size() - 2);  // without the blank line that ends it
  if (!co_await write_all(stream, head)) co_return false;

  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Declared outside both loops so that repeated rounds are paced too: only the very first piece
  // goes out without a pause.
  bool first = true;
  do {
    for (const auto& piece : pieces) {
      if (!first && response.piece_interval.count() > 0) {
        pause.expires_after(response.piece_interval);
        co_await pause.async_wait(use_tuple);
      }
      first = false;
      if (response.pieces_in_head) {
        if (!co_await write_all(stream, piece)) co_return false;
        continue;
      }
      // An empty chunk would read as "0" and end the body early, so it is skipped.
      if (piece.empty() && response.framing == FakeResponse::Framing::kChunked) continue;
      // The framed string is a temporary that lives until the end of this full expression, and so
      // outlasts the awaited write.
      if (!co_await write_all(stream, framed(response, piece))) co_return false;
    }
  } while (response.repeat_pieces && !pieces.empty());
  if (response.pieces_in_head) {
    co_await drain_until_gone(stream);
    co_return false;
  }
  // Only a finished answer gets the closing zero-size chunk. With the other endings the client
  // sees a chunked body that was never completed.
  if (response.framing == FakeResponse::Framing::kChunked && response.ending == FakeResponse::Ending::kFinish) {
    if (!co_await write_all(stream, "0\r\n\r\n")) co_return false;
  }
  if (response.ending == FakeResponse::Ending::kHang) {
    co_await drain_until_gone(stream);
    co_return false;
  }
  // A body framed by the end of the connection is complete only once the caller closes it, so this
  // case must answer false even when finished.
  co_return response.ending == FakeResponse::Ending::kFinish&& response.framing != FakeResponse::Framing::kUntilClose;
}

}  // namespace

template <class Stream>
asio::awaitable<void> FakeService::Impl::serve(Stream& stream) {
  // Outlives the single request, so bytes that arrived early are not lost between rounds.
  std::string pending;
  for (;;) {
    auto request = co_await read_request(stream, pending);
    if (!request) break;
    bool wants_close = iequals(request->header("Connection").value_or(""), "close");
    FakeResponse response = answer(*request);
    if (response.start == FakeResponse::Start::kHang) {
      co_await drain_until_gone(stream);
      break;
    }
    if (response.start == FakeResponse::Start::kClose) break;
    if (!co_await write_response(stream, response) || wants_close) break;
  }
  close_now(lowest(stream));
}

asio::awaitable<void> FakeService::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    // Closing the acceptor in stop() makes the pending accept fail, which ends this loop.
    if (ec) co_return;
    {
      // Counted before any TLS handshake, so a client that rejects the certificate still counts.
      std::lock_guard lock(mutex);
      ++connections;
    }
    if (tls) {
      // The lambda's shared pointer keeps the stream alive for as long as its connection
      // coroutine. The handshake runs in there too, so a slow client does not delay further
      // accepts.
      auto stream = std::make_shared<tls_stream>(std::move(socket), *tls);
      asio::co_spawn(
          *io,
          [this, stream]() -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
            if (handshake_error) {
              close_now(stream->next_layer());
              co_return;
            }
            co_await serve(*stream);
          },
          asio::detached);
    } else {
      auto stream = std::make_shared<tcp_socket>(std::move(socket));
      asio::co_spawn(
          *io, [this, stream]() -> asio::awaitable<void> { co_await serve(*stream); }, asio::detached);
    }
  }
}

Result<std::unique_ptr<FakeService>> FakeService::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  try {
    if (options.tls) {
      impl->tls.emplace(asio::ssl::context::tls_server);
      impl->tls->use_certificate_chain(asio::buffer(options.tls->certificate_chain_pem));
      impl->tls->use_private_key(asio::buffer(options.tls->private_key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    impl->acceptor->open(endpoint.protocol());
    // Has to be set before bind to take effect; it lets a fixed port be bound again soon after an
    // earlier run.
    impl->acceptor->set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor->bind(endpoint);
    impl->acceptor->listen();
    // Reads the port back from the socket, because port 0 asks the system to choose one.
    impl->port = impl->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return fail(std::string("fake service: ") + e.what());
  }
  // Moving the unique_ptr below does not move the Impl itself, so this pointer stays valid.
  Impl* raw = impl.get();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(*raw->io, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->io->run(); });
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  // Held to the end, so a second caller returns only after the first has finished stopping.
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The acceptor is in use on the I/O thread, so it is closed there. Stopping the context makes
  // run() return even while connections are still waiting.
  asio::post(*impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    impl->io->stop();
  });
  impl_->thread.join();
  // Destroying the context destroys the suspended connections, which closes their sockets.
  impl_->acceptor.reset();
  // The acceptor refers to the context and therefore had to go first. The Impl itself remains, so
  // the port and the recorded requests can still be read after stopping.
  impl_->io.reset();
}

// Needs no lock: the port is set before the thread starts and does not change afterwards.
uint16_t FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeService::on(std::string method, std::string path, FakeResponse response) {
  // A fixed response becomes a handler that returns a fresh copy for each request.
  on(std::move(method), std::move(path), [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeService::requests() const {
  // The caller gets a snapshot; requests that arrive later do not appear in it.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t FakeService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The test runs under the lock and again after each wake-up. It looks at the current list, so
  // clear_requests() also restarts this count, and success does not mean that an answer was sent.
  return impl_->recorded.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace vorn::fakes
