// The program's WebSocket client against the loopback server: a read with a deadline that
// passes just as a message arrives.
#include "src/net/websocket.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/net/loopback_server.h"
#include "tests/support/eventually.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

// On opening, drops the connection at once, without a close frame.
class Dropper final : public WebSocketReceiver {
 public:
  void opened(std::shared_ptr<WebSocketLink> link) override { link->close(); }
  void message_begins(bool) override {}
  void message_piece(std::span<const uint8_t>) override {}
  void message_ends(MessageEnd) override {}
  void closed() override {}
};

// On opening, sends "warm", then the messages "m0".."m{count-1}", then "end".
class Sender final : public WebSocketReceiver {
 public:
  explicit Sender(int count) : count_(count) {}
  void opened(std::shared_ptr<WebSocketLink> link) override {
    link->send_text("warm");
    for (int i = 0; i < count_; ++i) link->send_text(fmt::format("m{}", i));
    link->send_text("end");
  }
  void message_begins(bool) override {}
  void message_piece(std::span<const uint8_t>) override {}
  void message_ends(MessageEnd) override {}
  void closed() override {}

 private:
  int count_;
};

// Links that send `count` messages, or, with a count below zero, drop at once.
class SendingHandler final : public LoopbackHandler {
 public:
  explicit SendingHandler(int count) : count_(count) {}
  LoopbackResponse answer(const LoopbackRequest&) override { return {404, {}, {}}; }
  LoopbackUpgrade upgrade(const LoopbackRequest&) override {
    if (count_ < 0) return {std::make_unique<Dropper>(), {}};
    return {std::make_unique<Sender>(count_), {}};
  }

 private:
  int count_;
};

// Starts a server whose links `handler` makes, connects the program's client to it (plain
// ws, as loopback allows) and runs `talk(ws, executor)` on one thread, the only order
// there is. Answers "" or what went wrong; `talk` answers the same.
template <typename Talk>
std::string talk_to(LoopbackHandler& handler, Talk talk) {
  auto server = LoopbackServer::start(handler, {});
  if (!server) return server.error();
  uint16_t port = (*server)->port();
  asio::io_context io;
  std::string failure = "the talk did not end";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        WebSocketOptions options;
        options.allow_loopback_plain = true;
        std::string url = fmt::format("ws://127.0.0.1:{}/link", port);
        auto ws = co_await WebSocket::connect(executor, std::move(url), std::move(options));
        if (!ws) {
          failure = ws.error();
          co_return;
        }
        failure = co_await talk(**ws, executor);
      },
      asio::detached);
  io.run_for(testing_tools::kEventuallyBound);  // ends a hung talk only
  return failure;
}

// Time counted in turns of the executor: a sleep of n nanoseconds lasts n turns, so a
// deadline can pass between a read taking its message and that read's end.
class TurnsClock final : public Clock {
 public:
  SystemTime now() const override { return SystemTime(); }
  SteadyTime steady_now() const override { return SteadyTime(); }
  asio::awaitable<void> sleep_for(Duration d) override {
    auto executor = co_await asio::this_coro::executor;
    for (auto i = d.count(); i > 0; --i) co_await asio::post(executor, asio::use_awaitable);
  }
};

TEST(WebSocketRead, AMessageArrivingAsTheDeadlinePassesIsAnswered) {
  constexpr int kRaces = 16;
  SendingHandler handler(kRaces);
  std::vector<std::string> received;
  auto talk = [&](WebSocket& ws, asio::any_io_executor executor) -> asio::awaitable<std::string> {
    auto warm = co_await ws.read();
    if (!warm || warm->payload != "warm") co_return "no warm-up message";
    // Each race: a read whose deadline comes a few turns on, once the next message has had
    // time to reach the client. A message is answered or left for a later read, never lost.
    TurnsClock clock;
    asio::steady_timer pause(executor);
    for (int race = 0; race < kRaces; ++race) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
      auto deadline = clock.steady_now() + std::chrono::nanoseconds(race % 4);
      auto message = co_await ws.read_until(clock, deadline);
      if (!message) co_return message.error();
      if (*message) received.push_back((*message)->payload);
    }
    for (;;) {
      auto message = co_await ws.read();
      if (!message) co_return message.error();
      if (message->payload == "end") co_return "";
      received.push_back(message->payload);
    }
  };
  std::string failure = talk_to(handler, talk);

  ASSERT_EQ(failure, "");
  std::vector<std::string> expected;
  for (int i = 0; i < kRaces; ++i) expected.push_back(fmt::format("m{}", i));
  EXPECT_EQ(received, expected);
}

// A send into a connection the peer dropped breaks the stream, and every read after it
// fails at once: the link's end, not a deadline that came.
TEST(WebSocketRead, AStreamBrokenByAFailedSendEndsTheRead) {
  SendingHandler handler(-1);
  std::optional<Result<std::optional<WebSocketMessage>>> outcome;
  auto talk = [&](WebSocket& ws, asio::any_io_executor executor) -> asio::awaitable<std::string> {
    // The peer's reset comes back to the first sends; a later one fails. The bound only
    // ends a hung test.
    asio::steady_timer pause(executor);
    bool broken = false;
    auto guard = std::chrono::steady_clock::now() + testing_tools::kEventuallyBound;
    while (!broken && std::chrono::steady_clock::now() < guard) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
      std::string text = "hello";
      broken = !co_await ws.send_text(std::move(text));
    }
    if (!broken) co_return "every send went through";
    SystemClock clock;
    auto deadline = clock.steady_now() + testing_tools::kEventuallyBound;
    outcome = co_await ws.read_until(clock, deadline);
    co_return "";
  };
  std::string failure = talk_to(handler, talk);

  ASSERT_EQ(failure, "");
  ASSERT_TRUE(outcome.has_value()) << "the read did not end";
  EXPECT_FALSE(outcome->has_value() && outcome->value() == std::nullopt) << "taken for the deadline";
}

}  // namespace
}  // namespace vorn::net
