#include "src/net/loopback_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/core/runtime.h"
#include "src/net/websocket.h"
#include "tests/fakes/await.h"
#include "tests/fakes/raw_client.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::vector<std::string> events;
  std::shared_ptr<WebSocketLink> link;  // the last one opened

  bool has(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

// What the server's side saw, one line an event, for the test thread to wait on.
class Events {
 public:
  void add(std::string event, std::shared_ptr<WebSocketLink> link = nullptr) {
    std::lock_guard lock(mutex_);
    seen_.events.push_back(std::move(event));
    if (link) seen_.link = std::move(link);
    changed_.notify_all();
  }
  // What was seen once `event` is among it; the limit only keeps a broken test from hanging.
  Seen when(const std::string& event) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return seen_.has(event); });
    return seen_;
  }
  Seen now() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;  // guarded by mutex_
};

// Answers every message it received with what arrived of it; "close" closes the link.
class Recorder final : public WebSocketReceiver {
 public:
  Recorder(Events& events, uint64_t limit) : events_(events), limit_(limit) {}

  void opened(std::shared_ptr<WebSocketLink> link) override {
    link_ = link;
    events_.add("opened", std::move(link));
  }
  void message_begins(bool binary) override {
    binary_ = binary;
    message_.clear();
    events_.add(binary ? "begins binary" : "begins text");
  }
  void message_piece(std::span<const uint8_t> bytes) override { message_.append(bytes.begin(), bytes.end()); }
  void message_ends(MessageEnd end) override {
    std::string kind = binary_ ? "binary" : "text";
    std::string what = end == MessageEnd::kComplete ? fmt::format("{} complete {}", kind, message_.size())
                       : message_.size() <= limit_  ? fmt::format("{} too large", kind)
                                                    : fmt::format("{} too large, yet {} delivered", kind, message_.size());
    events_.add(what);
    if (message_ == "close") link_->close();
    else link_->send_text(what);
  }
  void closed() override { events_.add("closed"); }

 private:
  Events& events_;
  uint64_t limit_;
  std::shared_ptr<WebSocketLink> link_;
  bool binary_ = false;
  std::string message_;
};

// Links on /link; every other upgrade is refused; plain requests are echoed.
class Handler final : public LoopbackHandler {
 public:
  Handler(Events& events, uint64_t limit) : events_(events), limit_(limit) {}

  LoopbackResponse answer(const LoopbackRequest& request) override {
    std::string text = fmt::format("{} {}", request.method, request.target);
    return {200, {{"Content-Type", "text/plain"}}, std::vector<uint8_t>(text.begin(), text.end())};
  }
  LoopbackUpgrade upgrade(const LoopbackRequest& request) override {
    if (request.target == "/link") return {std::make_unique<Recorder>(events_, limit_), {}};
    std::string text = "refused " + request.target;
    return {nullptr, {403, {{"Content-Type", "text/plain"}}, std::vector<uint8_t>(text.begin(), text.end())}};
  }

 private:
  Events& events_;
  uint64_t limit_;
};

std::string upgrade_request(std::string_view target) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      target);
}

// The program's own WebSocket client: sends `messages` as text, then reads `replies`
// answers (a non-text one ends the reading).
asio::awaitable<std::vector<std::string>> talk(uint16_t port, std::vector<std::string> messages, size_t replies) {
  auto executor = co_await asio::this_coro::executor;
  std::string url = fmt::format("ws://127.0.0.1:{}/link", port);
  WebSocketOptions options;
  options.allow_loopback_plain = true;
  auto ws = co_await WebSocket::connect(executor, std::move(url), std::move(options));
  if (!ws) co_return std::vector<std::string>{"connect: " + ws.error()};
  std::vector<std::string> got;
  for (std::string& message : messages) {
    auto sent = co_await (*ws)->send_text(std::move(message));
    if (!sent) co_return std::vector<std::string>{"send: " + sent.error()};
  }
  while (got.size() < replies) {
    auto message = co_await (*ws)->read();
    if (!message) got.push_back("read: " + message.error());
    else if (message->kind == WebSocketMessage::Kind::kText) got.push_back(message->payload);
    else got.push_back(message->kind == WebSocketMessage::Kind::kEnd ? "(end)" : "(not text)");
    if (!message || message->kind != WebSocketMessage::Kind::kText) break;
  }
  co_return got;
}

struct LoopbackServerTest : ::testing::Test {
  void start(uint64_t limit) {
    handler = std::make_unique<Handler>(events, limit);
    auto started = LoopbackServer::start(*handler, LoopbackServerOptions{.port = 0, .max_message_bytes = limit});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  Events events;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<LoopbackServer> server;
};

TEST_F(LoopbackServerTest, AMessageOverTheLimitIsDroppedAndTheLinkCarriesOn) {
  constexpr uint64_t kLimit = 300'000;  // more than one piece the server reads at a time
  start(kLimit);
  Runtime runtime{Runtime::Options{.workers = 1, .blocking_threads = 1}};
  std::vector<std::string> messages = {std::string(kLimit, 'a'), std::string(kLimit + 1, 'b'),
                                       std::string(3 * kLimit, 'c'), "", "after", "close"};
  auto replies = fakes::await(runtime, talk(server->port(), std::move(messages), 6));
  EXPECT_EQ(replies, (std::vector<std::string>{"text complete 300000", "text too large", "text too large",
                                               "text complete 0", "text complete 5", "(end)"}));
  // The owner's close ends the link on the server's side too.
  EXPECT_TRUE(events.when("closed").has("closed"));
}

TEST_F(LoopbackServerTest, APeerThatLeavesMidMessageEndsTheLinkWithoutThatMessage) {
  start(0);
  auto peer = fakes::RawConnection::open(server->port());
  ASSERT_TRUE(peer) << peer.error();
  ASSERT_TRUE(peer->send(upgrade_request("/link")));
  ASSERT_TRUE(events.when("opened").has("opened"));
  // A masked binary frame that announces 1,000 bytes and brings 10.
  std::string frame = "\x82\xfe\x03\xe8";
  frame += std::string(4, '\0') + "0123456789";
  ASSERT_TRUE(peer->send(frame));
  peer->close();
  std::vector<std::string> seen = events.when("closed").events;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "closed");
  for (const auto& event : seen) EXPECT_EQ(event.find("complete"), std::string::npos) << event;

  // The server goes on serving.
  auto answer = fakes::raw_exchange(server->port(), "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\nGET /after")) << *answer;
}

TEST_F(LoopbackServerTest, ARefusedUpgradeGetsItsAnswerAndTheConnectionCloses) {
  start(0);
  // raw_exchange reads up to the close, so it fails if the connection stayed open.
  auto answer = fakes::raw_exchange(server->port(), upgrade_request("/elsewhere"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 403 Forbidden\r\n")) << *answer;
  EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\nrefused /elsewhere")) << *answer;
  EXPECT_EQ(events.now().events, std::vector<std::string>{});
}

// Sends from a thread of the owner's go out whole and in the order sent, beside the
// server's own replies.
TEST_F(LoopbackServerTest, SendsFromAnotherThreadArriveInOrder) {
  start(0);
  Runtime runtime{Runtime::Options{.workers = 1, .blocking_threads = 1}};
  constexpr int kSends = 200;
  std::thread owner([&] {
    auto link = events.when("opened").link;
    if (!link) return;
    for (int i = 0; i < kSends; ++i) link->send_text(fmt::format("owner {}", i));
  });
  std::vector<std::string> nothing_to_say;
  auto replies = fakes::await(runtime, talk(server->port(), std::move(nothing_to_say), kSends));
  owner.join();
  ASSERT_EQ(replies.size(), size_t(kSends));
  for (int i = 0; i < kSends; ++i) EXPECT_EQ(replies[i], fmt::format("owner {}", i));
}

}  // namespace
}  // namespace vorn::net
