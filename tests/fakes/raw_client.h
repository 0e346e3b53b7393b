#pragma once
// A bare TCP client for tests that must control every byte: the "browser" that calls the
// loopback sign-in callback, and probes of whether a port still accepts connections.
// Blocking; each wait is bounded by the test helpers' bound, which only ends a hung test
// (the limit is a safety net, never what a test measures).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/result.h"
#include "tests/support/eventually.h"

namespace vorn::fakes {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; fails with the system's text. A `receive_buffer` (bytes)
  // fixes the socket's receive buffer before the connect, so that a client that does not
  // read holds little in the kernel and the sender's side fills soon.
  static Result<RawConnection> open(uint16_t port, int receive_buffer = 0);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  Status send(std::string_view bytes);
  // Ends the sending side (the peer reads an end of stream).
  Status shutdown_send();
  // Reads until the peer closes; fails when `limit` passes first.
  Result<std::string> read_to_end(std::chrono::milliseconds limit = testing_tools::kEventuallyBound);
  // Reads until what was read (since this call) holds `marker`; fails when the peer closes
  // or `limit` passes first. Bytes after the marker that came in the same read are kept
  // in the answer.
  Result<std::string> read_until(std::string_view marker,
                                 std::chrono::milliseconds limit = testing_tools::kEventuallyBound);
  // True when the peer closed (or reset) the connection within `limit`, having sent nothing
  // more than what `read_to_end` would return; the bytes read go to `received`.
  bool closed_within(std::chrono::milliseconds limit, std::string* received = nullptr);
  void close();

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Sends `request` on a new connection and reads the whole answer up to the close.
Result<std::string> raw_exchange(uint16_t port, std::string_view request,
                                 std::chrono::milliseconds limit = testing_tools::kEventuallyBound);

// True when 127.0.0.1:port accepts a TCP connection now.
bool port_accepts(uint16_t port);

}  // namespace vorn::fakes
