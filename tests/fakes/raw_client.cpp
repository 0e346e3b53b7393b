#include "tests/fakes/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::fakes {

namespace {

// Reads errno, so it must run before any other call that could change it.
std::string system_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<RawConnection> RawConnection::open(uint16_t port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_text("socket"));
  // Set before connecting, because the TCP window scale is agreed in the handshake. Zero or less
  // keeps the system's default size.
  if (receive_buffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    std::string text = system_text("setsockopt");
    ::close(fd);
    return fail(text);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The text is taken before ::close, which may overwrite errno.
    std::string text = system_text("connect");
    ::close(fd);
    return fail(text);
  }
  return RawConnection(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would otherwise leak.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RawConnection::~RawConnection() { close(); }

// Can be repeated: after the first call fd_ is -1 and nothing is closed.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because one ::send may take only part of the bytes. Blocks while the peer does not read
// and the buffers are full.
Status RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Ends only the sending side: the peer reads end of input, while its answer can still be received.
Status RawConnection::shutdown_send() {
  if (::shutdown(fd_, SHUT_WR) != 0) return fail(system_text("shutdown"));
  return ok();
}

Result<std::string> RawConnection::read_to_end(std::chrono::milliseconds limit) {
  std::string received;
  if (!closed_within(limit, &received)) return fail("raw client: no close within the limit; got " + received);
  return received;
}

// Reads until the peer closes, appending to `received` or discarding the bytes if it is null.
// False means the limit passed or poll failed; bytes that came before that stay in `received`.
bool RawConnection::closed_within(std::chrono::milliseconds limit, std::string* received) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd_, POLLIN, 0};
    // Waits only for what is left: with a limit of 1000 ms and data after 300, the next poll gets
    // about 700, so a steady trickle cannot extend the limit.
    int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // orderly close, or a reset
    if (received) received->append(buffer, static_cast<std::size_t>(n));
  }
}

// The result may run past the marker, and those extra bytes are gone from the socket, so a later
// read does not return them.
Result<std::string> RawConnection::read_until(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string received;
  char buffer[8192];
  // Searches everything received so far, so a marker split over two reads is found. An empty
  // marker matches at once, without reading.
  while (received.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("raw client: no " + std::string(marker) + " within the limit; got " + received);
    pollfd watch{fd_, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout goes back to the deadline check above, which builds the error.
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("raw client: closed before " + std::string(marker) + "; got " + received);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// Does not end the sending side, so it succeeds only if the peer closes the connection by itself
// within the limit.
Result<std::string> raw_exchange(uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
  auto connection = RawConnection::open(port);
  if (!connection) return fail(connection.error());
  if (auto sent = connection->send(request); !sent) return fail(sent.error());
  return connection->read_to_end(limit);
}

// Makes a real connection and closes it at once, which the server sees as a client that sent
// nothing.
bool port_accepts(uint16_t port) { return RawConnection::open(port).has_value(); }

}  // namespace vorn::fakes
