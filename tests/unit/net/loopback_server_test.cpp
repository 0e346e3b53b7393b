#include "src/net/loopback_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/net/websocket.h"
#include "tests/fakes/await.h"
#include "tests/fakes/raw_client.h"
#include "tests/support/eventually.h"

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
    changed_.wait_for(lock, testing_tools::kEventuallyBound, [&] { return seen_.has(event); });
    return seen_;
  }
  Seen now() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_ = {};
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
                       : message_.size() <= limit_
                           ? fmt::format("{} too large", kind)
                           : fmt::format("{} too large, yet {} delivered", kind, message_.size());
    events_.add(what);
    if (message_ == "close")
      link_->close();
    else
      link_->send_text(what);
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

// A client's text frame: masked, as a client must, with a key of zeros so the payload
// stands as it is.
std::string client_frame(std::string_view payload) {
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += char(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += "\xfe";
    for (int shift : {8, 0}) frame += char(payload.size() >> shift);
  } else {
    frame += "\xff";
    for (int shift = 56; shift >= 0; shift -= 8) frame += char(uint64_t(payload.size()) >> shift);
  }
  frame += std::string(4, '\0');
  frame += payload;
  return frame;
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
    if (!message)
      got.push_back("read: " + message.error());
    else if (message->kind == WebSocketMessage::Kind::kText)
      got.push_back(message->payload);
    else
      got.push_back(message->kind == WebSocketMessage::Kind::kEnd ? "(end)" : "(not text)");
    if (!message || message->kind != WebSocketMessage::Kind::kText) break;
  }
  co_return got;
}

struct LoopbackServerTest : ::testing::Test {
  void start(uint64_t limit) { start_with(LoopbackServerOptions{.port = 0, .max_message_bytes = limit}); }
  void start_with(LoopbackServerOptions options) {
    handler = std::make_unique<Handler>(events, options.max_message_bytes);
    options.clock = &clock;
    auto started = LoopbackServer::start(*handler, options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  ManualClock clock;
  Events events;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<LoopbackServer> server;
};

TEST_F(LoopbackServerTest, AMessageOverTheLimitIsDroppedAndTheLinkCarriesOn) {
  constexpr uint64_t kLimit = 300'000;  // more than one piece the server reads at a time
  start(kLimit);
  Runtime runtime{Runtime::Options{.workers = 1, .blocking_threads = 1}};
  std::vector<std::string> messages = {
      std::string(kLimit, 'a'), std::string(kLimit + 1, 'b'), std::string(3 * kLimit, 'c'), "", "after", "close"};
  auto replies = fakes::await(runtime, talk(server->port(), std::move(messages), 6));
  EXPECT_EQ(replies, (std::vector<std::string>{"text complete 300000", "text too large", "text too large",
                                               "text complete 0", "text complete 5", "(end)"}));
  // The owner's close ends the link on the server's side too.
  EXPECT_TRUE(events.when("closed").has("closed"));
}

// A peer whose link is open, after the 101 was read.
Result<fakes::RawConnection> open_link(uint16_t port, int receive_buffer = 0) {
  auto peer = fakes::RawConnection::open(port, receive_buffer);
  if (!peer) return fail(peer.error());
  if (auto sent = peer->send(upgrade_request("/link")); !sent) return fail(sent.error());
  if (auto switched = peer->read_until("\r\n\r\n"); !switched) return fail(switched.error());
  return peer;
}

// A kept-alive HTTP connection, known to the server once its first answer came back.
Result<fakes::RawConnection> kept_alive(uint16_t port, std::string_view name) {
  auto peer = fakes::RawConnection::open(port);
  if (!peer) return fail(peer.error());
  if (auto sent = peer->send(fmt::format("GET /{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", name)); !sent)
    return fail(sent.error());
  if (auto answer = peer->read_until(fmt::format("GET /{}", name)); !answer) return fail(answer.error());
  return peer;
}

// A peer that stops reading while the owner keeps sending: its link is dropped once more
// than the limit waits, and the server goes on serving.
TEST_F(LoopbackServerTest, APeerThatStopsReadingLosesItsLinkPastTheQueueLimit) {
  constexpr uint64_t kQueueLimit = 1 << 20;
  start_with(LoopbackServerOptions{.max_queued_bytes = kQueueLimit});
  // A small receive buffer: the kernel holds little for the peer, so the server's queue
  // fills after a few MiB (its own send buffer grows to 4 MiB at most).
  auto peer = open_link(server->port(), 4096);
  ASSERT_TRUE(peer) << peer.error();
  auto link = events.when("opened").link;
  ASSERT_TRUE(link);
  const std::vector<uint8_t> message(kQueueLimit, 7);
  // 64 MiB: more than both kernel buffers and the queue limit together.
  for (int i = 0; i < 64; ++i) link->send_binary(message);
  EXPECT_TRUE(events.when("closed").has("closed"));

  auto answer =
      fakes::raw_exchange(server->port(), "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->ends_with("\r\n\r\nGET /after")) << *answer;
}

// This process's resident memory, in bytes.
uint64_t resident_bytes() {
  uint64_t pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

// What waited for a peer that stopped reading goes back to the system once its link is
// dropped, not only to the allocator, which would keep it for the process: a few such peers
// left it hundreds of MiB larger for good.
TEST_F(LoopbackServerTest, WhatWaitedForAPeerThatStoppedReadingGoesBackWithItsLink) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator holds freed memory in its quarantine: nothing to measure there.
  GTEST_SKIP() << "the address sanitizer keeps freed memory";
#endif
  constexpr uint64_t kMiB = 1 << 20;
  start_with(LoopbackServerOptions{.max_queued_bytes = 160 * kMiB});
  auto peer = open_link(server->port(), 4096);
  ASSERT_TRUE(peer) << peer.error();
  auto link = events.when("opened").link;
  ASSERT_TRUE(link);
  const uint64_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  // As the program makes its replies: on a thread of their own (so in an arena of their own),
  // recording-sized, with the small allocations of the work between them that outlive them.
  std::vector<std::unique_ptr<char[]>> kept;
  std::thread sender([&] {
    // The first large block freed makes the allocator take the next ones from its arenas.
    { std::vector<uint8_t> first(10'000'000, 7); }
    for (int i = 0; i < 20; ++i) {
      link->send_binary(std::vector<uint8_t>(10'000'000, 7));
      kept.push_back(std::make_unique<char[]>(256));
    }
  });
  sender.join();
  EXPECT_TRUE(events.when("closed").has("closed"));
  peer->close();
  uint64_t after = 0;
  EXPECT_TRUE(testing_tools::eventually([&] {
    after = resident_bytes();
    return after < before + 50 * kMiB;
  })) << "resident "
      << (after >> 20) << " MiB, " << (before >> 20) << " MiB before the link";
}

// The limit is on what waits: one message larger than it still goes out whole.
TEST_F(LoopbackServerTest, AMessageLargerThanTheQueueLimitStillGoesOut) {
  constexpr uint64_t kQueueLimit = 1 << 16;
  start_with(LoopbackServerOptions{.max_queued_bytes = kQueueLimit});
  auto peer = open_link(server->port());
  ASSERT_TRUE(peer) << peer.error();
  auto link = events.when("opened").link;
  ASSERT_TRUE(link);
  std::string payload(4 * kQueueLimit, 'a');
  payload += "END";
  link->send_text(payload);
  auto received = peer->read_until("END");
  ASSERT_TRUE(received) << received.error().substr(0, 200);
  // Sent in fragments, whose headers hold no 'a'.
  EXPECT_EQ(std::count(received->begin(), received->end(), 'a'), std::ptrdiff_t(4 * kQueueLimit));
  EXPECT_FALSE(events.now().has("closed"));
}

// Idle HTTP connections are capped: a new one beyond the cap closes the one that waited
// longest; a link is not counted among them.
TEST_F(LoopbackServerTest, ANewConnectionBeyondTheCapClosesTheLongestWaiting) {
  start_with(LoopbackServerOptions{.max_connections = 2});
  auto link = open_link(server->port());
  ASSERT_TRUE(link) << link.error();
  ASSERT_TRUE(events.when("opened").has("opened"));
  auto first = kept_alive(server->port(), "first");
  ASSERT_TRUE(first) << first.error();
  auto second = kept_alive(server->port(), "second");
  ASSERT_TRUE(second) << second.error();
  auto third = kept_alive(server->port(), "third");
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(first->closed_within(testing_tools::kEventuallyBound));

  // The second, asked again, is served, and so is the link.
  ASSERT_TRUE(second->send("GET /again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto again = second->read_until("GET /again");
  EXPECT_TRUE(again) << again.error();
  ASSERT_TRUE(link->send(client_frame("hi")));
  auto echoed = link->read_until("text complete 2");
  EXPECT_TRUE(echoed) << echoed.error();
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
  auto answer =
      fakes::raw_exchange(server->port(), "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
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

// A client may send its first frames with the upgrade request, or right after it, before
// it has read the 101: whatever the server read past the request is where the link begins.
TEST_F(LoopbackServerTest, FramesSentWithTheUpgradeRequestAreTheLinksFirstMessages) {
  // The middle frame is larger than the WebSocket reader's own buffer.
  std::string frames = client_frame("hello") + client_frame(std::string(70'000, 'x')) + client_frame("close");
  std::string request = upgrade_request("/link");
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"all in one write", {request + frames}},
      {"the frames in a second write", {request, frames}},
      {"a frame cut across the writes", {request + frames.substr(0, 1000), frames.substr(1000)}},
  };
  start(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto peer = fakes::RawConnection::open(server->port());
    ASSERT_TRUE(peer) << peer.error();
    for (const std::string& write : c.writes) ASSERT_TRUE(peer->send(write));
    // "close" makes the server's side drop the link.
    std::string received;
    EXPECT_TRUE(peer->closed_within(testing_tools::kEventuallyBound, &received));
    EXPECT_TRUE(received.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << received.substr(0, 200);
    EXPECT_EQ(events.when("closed").events,
              (std::vector<std::string>{"opened", "begins text", "text complete 5", "begins text",
                                        "text complete 70000", "begins text", "text complete 5", "closed"}));
  }
}

// The answer to HEAD is the head of the GET's answer: its Content-Length, no body. On a
// kept-alive connection the next answer follows the head at once.
TEST_F(LoopbackServerTest, HeadIsAnsweredWithTheHeadOnly) {
  start(0);
  struct Case {
    const char* name;
    std::string requests;
    std::string second;  // the answer after the head's; "" when the head's is the last
  };
  const std::vector<Case> cases = {
      {"kept alive, a GET after it",
       "HEAD /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
       "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "GET /next"},
      {"closing", "HEAD /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", ""},
      {"HTTP/1.0", "HEAD /page HTTP/1.0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = fakes::raw_exchange(server->port(), c.requests);
    ASSERT_TRUE(answer) << answer.error();
    size_t head_end = answer->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << *answer;
    std::string head = answer->substr(0, head_end + 4);
    std::string rest = answer->substr(head_end + 4);
    EXPECT_NE(head.find(" 200 OK\r\n"), std::string::npos) << head;
    // The length of the body the handler gave, "HEAD /page".
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
    if (c.second.empty()) {
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
      EXPECT_TRUE(rest.ends_with("\r\n\r\n" + c.second)) << rest;
    }
  }
}

// Fills the process's descriptor table below a lowered limit for as long as it lives,
// with one descriptor left free at first, then gives everything back.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) filling_.push_back(fd);
    full_ = errno == EMFILE && !filling_.empty();
  }
  ~FullDescriptorTable() {
    for (int fd : filling_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool full() const { return full_; }
  // Frees one descriptor, for the next one the caller opens.
  void free_one() {
    ::close(filling_.back());
    filling_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> filling_;
  bool full_ = false;
};

// A connection the server cannot accept for want of descriptors: the table is full once
// the connection took the last free one.
Result<fakes::RawConnection> queue_unacceptable(FullDescriptorTable& table, uint16_t port) {
  if (!table.full()) return fail("the descriptor table could not be filled");
  table.free_one();
  return fakes::RawConnection::open(port);
}

// With no descriptor left, the loop pauses on the clock instead of trying again at once,
// and serves the waiting connection once descriptors are free.
TEST_F(LoopbackServerTest, AFailedAcceptPausesAndTheServerServesOnceItPasses) {
  start(0);
  std::optional<fakes::RawConnection> peer;
  {
    FullDescriptorTable table;
    auto queued = queue_unacceptable(table, server->port());
    ASSERT_TRUE(queued) << queued.error();
    peer.emplace(std::move(*queued));
    // It cannot be accepted: the loop pauses, and pauses again while that lasts.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(100ms);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  ASSERT_TRUE(peer->send("GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  clock.advance(100ms);
  auto answer = peer->read_to_end();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\nGET /after")) << *answer;
}

// The clock outlives the server: a pause the server was in must not stay behind on it.
TEST_F(LoopbackServerTest, AServerEndedDuringAPauseLeavesNothingOnTheClock) {
  start(0);
  FullDescriptorTable table;
  auto queued = queue_unacceptable(table, server->port());
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  server.reset();
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace vorn::net
