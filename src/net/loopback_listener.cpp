/*
 * Accepts and serves TCP connections on the IPv4 loopback address through Asio.
 * LoopbackListener::bind prepares the acceptor, and each accept wraps a new socket in a
 * LoopbackConnection that reads and writes on its own. Errors come back as Result or Status texts,
 * and both classes close their socket when destroyed.
 */
#include "src/net/loopback_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "src/core/error.h"
#include "src/net/loopback_socket.h"

namespace vorn::net {

namespace {
using boost::asio::ip::tcp;
// Makes an awaited operation return its error code beside the result instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct LoopbackListener::Impl {
  explicit Impl(const asio::any_io_executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
};

LoopbackConnection::LoopbackConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;
// Also runs for a moved-from object, whose impl_ is null; close allows for that.
LoopbackConnection::~LoopbackConnection() { close(); }

// A count of 0 means the peer has finished sending. Pass a buffer that is not empty, since reading
// into an empty one gives 0 as well.
asio::awaitable<Result<std::size_t>> LoopbackConnection::read_some(std::span<char> buffer) {
  auto [error, count] = co_await impl_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return fail(error_message(error));
  co_return count;
}

// Resumes once every byte is written or an error occurs; after an error, part of the bytes may
// already have gone out. Let one call finish before starting the next, or their bytes can mix.
asio::awaitable<Status> LoopbackConnection::write_all(std::string_view bytes) {
  auto [error, count] = co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (error) co_return fail(error_message(error));
  co_return ok();
}

// Ends only the sending direction: the peer reads to the end of the stream, and its answer can
// still be read here.
Status LoopbackConnection::shutdown_send() {
  boost::system::error_code error;
  impl_->socket.shutdown(tcp::socket::shutdown_send, error);
  if (error) return fail(error_message(error));
  return ok();
}

// May be called more than once. Closing cancels a read or write still waiting on the socket, which
// then returns an error.
void LoopbackConnection::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

Result<LoopbackListener> LoopbackListener::bind(const asio::any_io_executor& executor, uint16_t port) {
  auto impl = std::make_unique<Impl>(executor);
  // Port 0 lets the system pick a free port, which port() then reports.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code error;
  if (impl->acceptor.open(endpoint.protocol(), error); error) return fail(error_message(error));
  // A fixed port can be taken again at once after a restart, while the old connections
  // linger in TIME_WAIT; a port in use by another listener stays refused.
  if (impl->acceptor.set_option(asio::socket_base::reuse_address(true), error); error) {
    return fail(error_message(error));
  }
  if (impl->acceptor.bind(endpoint, error); error) return fail(error_message(error));
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, error); error) {
    return fail(error_message(error));
  }
  return LoopbackListener(std::move(impl));
}

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() { close(); }

Result<uint16_t> LoopbackListener::port() const {
  boost::system::error_code error;
  // Asks the socket instead of remembering the argument of bind, so the answer is the real port
  // also when 0 was asked for.
  auto endpoint = impl_->acceptor.local_endpoint(error);
  if (error) return fail(error_message(error));
  return endpoint.port();
}

asio::awaitable<Result<LoopbackConnection>> LoopbackListener::accept() {
  auto [error, socket] = co_await impl_->acceptor.async_accept(use_tuple);
  if (error) co_return fail(error_message(error));
  co_return LoopbackConnection(std::make_unique<LoopbackConnection::Impl>(std::move(socket)));
}

// An accept still waiting ends with an error. Connections already accepted have sockets of their
// own and stay open.
void LoopbackListener::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace vorn::net
