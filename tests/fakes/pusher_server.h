#pragma once
// A fake publish/subscribe server speaking protocol 7 over a WebSocket with TLS on
// 127.0.0.1, for the meeting-notification channel's tests.
//
// Each connection gets "pusher:connection_established" with a socket id of its own. A
// "pusher:subscribe" frame is answered with "pusher_internal:subscription_succeeded" when
// its `auth` is "{key}:{hex HMAC-SHA256 of socket_id:channel}" with the shared secret, else
// with "pusher:subscription_error"; "pusher:ping" is answered with "pusher:pong". Every frame received
// is recorded with the connection's number, every WebSocket pong's payload too. The test
// can send events, WebSocket pings and close frames, and drop the connection.
//
// One server runs its own I/O thread; its methods may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/core/result.h"
#include "tests/fakes/fake_service.h"
#include "tests/support/eventually.h"

namespace vorn::fakes {

// "{key}:{hex HMAC-SHA256(secret, socket_id + ":" + channel)}".
std::string pusher_channel_auth(const std::string& key, const std::string& secret, const std::string& socket_id,
                                const std::string& channel);

struct PusherFrame {
  int connection = 0;  // 1 for the first connection
  std::string text;
};

class PusherServer {
 public:
  struct Options {
    TlsIdentity tls;
    std::string key = "5f2b9c0e7a4d1e83b6c2";
    std::string secret = "fake-pusher-secret";
  };
  static Result<std::unique_ptr<PusherServer>> start(Options options);
  ~PusherServer();
  PusherServer(const PusherServer&) = delete;
  PusherServer& operator=(const PusherServer&) = delete;

  // "wss://127.0.0.1:PORT".
  std::string endpoint() const;
  // Socket id given to connection n: "{n}.4242".
  static std::string socket_id(int connection) { return std::to_string(connection) + ".4242"; }

  // Handshake targets of the connections so far, in order.
  std::vector<std::string> targets() const;
  int connections() const;
  std::vector<PusherFrame> frames() const;
  std::vector<std::string> pongs() const;
  bool wait_for_connections(int count, std::chrono::milliseconds limit = testing_tools::kEventuallyBound) const;
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = testing_tools::kEventuallyBound) const;
  bool wait_for_pongs(std::size_t count, std::chrono::milliseconds limit = testing_tools::kEventuallyBound) const;

  // To the latest connection.
  void send_text(std::string text);
  void send_event(const std::string& event, const std::string& data_json);
  void send_ping(std::string payload);
  // A close handshake as the stream library does it: the frame, then the client's answer.
  void close(uint16_t code, std::string reason);
  // Only a close frame: the link stays open, and whatever the client sends is only counted
  // (a close frame in answer is), until the client ends it.
  void send_close_frame(uint16_t code, std::string reason);
  // Close frames the client sent, over all connections.
  int client_close_frames() const;
  // Until connection n (1 for the first) has ended.
  bool wait_for_end(int connection, std::chrono::milliseconds limit = testing_tools::kEventuallyBound) const;
  void drop();

  void stop();

  struct Impl;

 private:
  explicit PusherServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::fakes
