#pragma once
// A TCP listener on 127.0.0.1 and its connections, as coroutine operations: the ground of
// the loopback sign-in callback server. Only loopback: nothing here can listen on another
// address.
//
// Ownership: a listener owns its socket and closes it when destroyed (the port then
// refuses connections); a connection likewise. Both are bound to the executor given to
// bind() and are used by one coroutine at a time. Every operation honours Asio's
// per-operation cancellation (it then fails with the cancellation's error text).
// Failures are the system's texts ("Connection reset by peer (os error 104)").
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/core/result.h"

namespace vorn::net {

namespace asio = boost::asio;

class LoopbackConnection {
 public:
  LoopbackConnection(LoopbackConnection&&) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) noexcept;
  ~LoopbackConnection();

  // Reads what has arrived into `buffer`: the count, 0 when the peer ended its sending side.
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);
  // Writes every byte, or fails.
  asio::awaitable<Status> write_all(std::string_view bytes);
  // Ends the sending side.
  Status shutdown_send();
  // Closes at once (idempotent).
  void close();

  struct Impl;
  explicit LoopbackConnection(std::unique_ptr<Impl> impl);
  // The socket underneath (loopback_socket.h), for the protocols of src/net built on it.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on `port` (0: a free port the system picks) and listens.
  static Result<LoopbackListener> bind(const asio::any_io_executor& executor, uint16_t port = 0);
  LoopbackListener(LoopbackListener&&) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) noexcept;
  ~LoopbackListener();

  // The bound port as the system reports it.
  Result<uint16_t> port() const;
  // The next connection.
  asio::awaitable<Result<LoopbackConnection>> accept();
  // Stops listening (idempotent); later connections are refused.
  void close();

  struct Impl;

 private:
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::net
