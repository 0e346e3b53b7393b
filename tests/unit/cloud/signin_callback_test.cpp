/*
 * Covers the local web server that receives the browser's redirect at the end of a sign-in. The
 * parser, the fixed answers and the nonce comparison are tested alone; the rest runs a real
 * listener on a loopback port. There the serving coroutine runs on a strand of the runtime and
 * hands its token or error to a future, while the test thread plays the browser over raw sockets.
 * Requests that do not fit are refused and serving goes on; the first valid callback ends it. The
 * connection time limit runs on a manual clock, so it passes only when a test advances it.
 */
#include "src/cloud/signin_callback.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/runtime.h"
#include "tests/fakes/raw_client.h"
#include "tests/support/eventually.h"

namespace vorn::cloud {
namespace {

using namespace std::chrono_literals;
using fakes::RawConnection;
using Parsed = std::optional<std::pair<std::string, std::string>>;

// 32 hex digits. The tests below cut, lengthen or replace it to get values that must not match.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

struct LineCase {
  const char* name;
  std::string line;
  // The token and the nonce, in that order and already decoded; no value when the line is not a
  // callback.
  Parsed parsed;
};

class CallbackLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CallbackLine, Parses) { EXPECT_EQ(parse_signin_callback(GetParam().line), GetParam().parsed); }

Parsed both(std::string token, std::string nonce) { return std::make_pair(std::move(token), std::move(nonce)); }

// The method is matched in upper case only, and words are split at any white space, even beyond
// ASCII. Query values are decoded, so "a%2Fb+c" gives "a/b c". Of repeated keys the last non-empty
// value wins: "token=x&token=" still gives "x". Dot segments in the path are resolved before it is
// compared, but an escaped letter as in "/%63allback" is not decoded. A missing or empty nonce
// makes the whole line no callback.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackLine,
    ::testing::Values(LineCase{"plain", "GET /callback?token=t1&nonce=n1 HTTP/1.1", both("t1", "n1")},
                      LineCase{"no_version", "GET /callback?nonce=n1&token=t1", both("t1", "n1")},
                      LineCase{"extra_white_space", "  GET \t /callback?token=t&nonce=n   HTTP/1.1  ", both("t", "n")},
                      LineCase{"unicode_space", "GET\xE3\x80\x80/callback?token=t&nonce=n", both("t", "n")},
                      LineCase{"decoded", "GET /callback?token=a%2Fb+c&nonce=n HTTP/1.1", both("a/b c", "n")},
                      LineCase{"empty_then_value", "GET /callback?token=&token=x&nonce=n", both("x", "n")},
                      LineCase{"value_then_empty", "GET /callback?token=x&token=&nonce=n", both("x", "n")},
                      LineCase{"later_wins", "GET /callback?token=a&token=b&nonce=n", both("b", "n")},
                      LineCase{"dot_segments", "GET /x/../callback?token=t&nonce=n", both("t", "n")},
                      LineCase{"lower_case_method", "get /callback?token=t&nonce=n HTTP/1.1", std::nullopt},
                      LineCase{"post", "POST /callback?token=t&nonce=n HTTP/1.1", std::nullopt},
                      LineCase{"favicon", "GET /favicon.ico HTTP/1.1", std::nullopt},
                      LineCase{"no_nonce", "GET /callback?token=t HTTP/1.1", std::nullopt},
                      LineCase{"empty_nonce", "GET /callback?token=t&nonce= HTTP/1.1", std::nullopt},
                      LineCase{"no_query", "GET /callback HTTP/1.1", std::nullopt},
                      LineCase{"other_path", "GET /callbacks?token=t&nonce=n", std::nullopt},
                      LineCase{"escaped_path", "GET /%63allback?token=t&nonce=n", std::nullopt},
                      LineCase{"absolute_form", "GET http://127.0.0.1:5/callback?token=t&nonce=n HTTP/1.1",
                               std::nullopt},
                      LineCase{"no_target", "GET", std::nullopt}, LineCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallbackAnswers, AreExactlyTheFixedBytes) {
  EXPECT_EQ(kCallbackSuccessAnswer.size(), 419u);
  // The blank line begins at 74 and takes 4 bytes, so the body starts at 78. The head has no
  // Content-Length: the page ends where the connection closes.
  EXPECT_EQ(kCallbackSuccessAnswer.find("\r\n\r\n"), 74u);  // a 78-byte head
  EXPECT_TRUE(kCallbackSuccessAnswer.starts_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n<!doctype html>"));
  EXPECT_TRUE(kCallbackSuccessAnswer.ends_with("return to vorn.</p></div></body></html>"));
  // Searches from the first byte of the body on: the page is a single line.
  EXPECT_EQ(kCallbackSuccessAnswer.find('\n', 78), std::string_view::npos);
  EXPECT_EQ(kCallbackRefusalAnswer, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(kCallbackRefusalAnswer.size(), 64u);
}

// A matching beginning is not enough: 31 of the 32 characters fail, and so do all 32 with one more
// behind them.
TEST(NonceDigest, ComparesWholeValues) {
  EXPECT_TRUE(nonce_matches(kNonce, kNonce));
  EXPECT_FALSE(nonce_matches(kNonce.substr(0, 31), kNonce));
  EXPECT_FALSE(nonce_matches(kNonce + "0", kNonce));
  EXPECT_FALSE(nonce_matches("", kNonce));
}

// A real listener served on the runtime; the test is the browser.
class CallbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = net::LoopbackListener::bind(runtime.executor());
    ASSERT_TRUE(bound) << bound.error();
    listener.emplace(std::move(*bound));
    // Read before serving starts, so the test thread does not have to touch the listener
    // afterwards.
    port = *listener->port();
    serving = asio::co_spawn(strand, serve_signin_callback(*listener, kNonce, clock, std::chrono::seconds(2)),
                             asio::use_future);
  }
  void TearDown() override {
    // The future is no longer valid once a test has called get(), and then there is nothing left
    // to end. The wait of 0s only asks whether serving has finished by itself.
    if (serving.valid() && serving.wait_for(0s) != std::future_status::ready) {
      // End serving by a valid callback so nothing outlives the test.
      (void)fakes::raw_exchange(port, "GET /callback?token=end&nonce=" + kNonce + "\r\n");
      serving.wait();
    }
  }
  Result<std::string> exchange(const std::string& request) { return fakes::raw_exchange(port, request); }
  std::string callback(const std::string& token) {
    return "GET /callback?token=" + token + "&nonce=" + kNonce + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  Runtime runtime{Runtime::Options{.workers = 2, .blocking_threads = 1}};
  // Serving runs on this strand. With two workers, whatever touches the listener from a test has
  // to go through it too, as the closing in the last test does.
  asio::strand<asio::any_io_executor> strand = asio::make_strand(runtime.executor());
  ManualClock clock;
  std::optional<net::LoopbackListener> listener;
  uint16_t port = 0;
  std::future<Result<std::string>> serving;
};

TEST_F(CallbackServer, RefusesOtherRequestsThenAnswersTheCallbackAndEnds) {
  for (const char* other : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "get /callback?token=t&nonce=x\r\n",
                            "POST /callback?token=t HTTP/1.1\r\n\r\n"}) {
    auto answer = exchange(other);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, kCallbackRefusalAnswer) << other;
  }
  // As long as the real nonce but with another value, so the request parses and only the
  // comparison can refuse it.
  auto wrong_nonce = exchange("GET /callback?token=t&nonce=" + std::string(32, 'f') + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wrong_nonce);
  EXPECT_EQ(*wrong_nonce, kCallbackRefusalAnswer);
  // Four refused requests have not ended the serving.
  EXPECT_EQ(serving.wait_for(0s), std::future_status::timeout);

  auto answer = exchange(callback("the+token%21"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kCallbackSuccessAnswer);
  // Serving yields the decoded token: "+" became a space and "%21" an exclamation mark.
  auto token = serving.get();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "the token!");
}

TEST_F(CallbackServer, GathersARequestLineThatArrivesInPieces) {
  auto connection = RawConnection::open(port);
  ASSERT_TRUE(connection);
  // Only the request line: the server answers as soon as its CR LF is in.
  std::string request = "GET /callback?token=pieces&nonce=" + kNonce + " HTTP/1.1\r\n";
  // The line has 76 bytes, so it goes out in ten pieces of 7 and a last one of 6. The short sleeps
  // make it likely that the server reads them separately.
  for (std::size_t at = 0; at < request.size(); at += 7) {
    ASSERT_TRUE(connection->send(request.substr(at, 7)));
    std::this_thread::sleep_for(1ms);
  }
  auto answer = connection->read_to_end();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kCallbackSuccessAnswer);
  EXPECT_EQ(*serving.get(), "pieces");
}

TEST_F(CallbackServer, ALineEndedByLfAloneIsReadUntilThePeerEndsSending) {
  auto connection = RawConnection::open(port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send("GET /callback?token=lf&nonce=" + kNonce + " HTTP/1.1\n"));
  // No CR LF yet: the server keeps reading until the peer ends its sending side.
  std::string early;
  // These are 50 ms of real time. The manual clock stands still, so the connection's time limit
  // cannot be what closes it.
  EXPECT_FALSE(connection->closed_within(50ms, &early));
  EXPECT_TRUE(early.empty());
  // Ends only the sending side; the answer still comes back over the same connection.
  ASSERT_TRUE(connection->shutdown_send());
  auto answer = connection->read_to_end();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kCallbackSuccessAnswer);
  EXPECT_EQ(*serving.get(), "lf");
}

TEST_F(CallbackServer, ALineLongerThanTheBufferIsCutBeforeParsing) {
  // The padding alone fills 8192 bytes and stands before the nonce. What is left parses as a
  // request without a nonce and is refused, not kept waiting for its line end.
  std::string padding(8192, 'a');
  // The nonce lies beyond the first 8192 bytes: it is never seen.
  auto answer = exchange("GET /callback?token=t&x=" + padding + "&nonce=" + kNonce + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kCallbackRefusalAnswer);
}

TEST_F(CallbackServer, ASilentConnectionIsDroppedAfterItsTimeLimitAndServingGoesOn) {
  auto silent = RawConnection::open(port);
  ASSERT_TRUE(silent);
  // Once a sleeper is registered, the server holds the silent connection and its time limit is
  // running. Advancing the clock earlier would not count towards that limit.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Another connection waits in the backlog while the silent one holds the server.
  auto waiting = RawConnection::open(port);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->send(callback("after")));
  EXPECT_FALSE(waiting->closed_within(50ms));

  // The limit is 2 s. At 1999 ms the connection must still be open, and the next millisecond
  // reaches the limit.
  clock.advance(1999ms);
  EXPECT_FALSE(silent->closed_within(50ms));
  clock.advance(1ms);
  std::string received;
  EXPECT_TRUE(silent->closed_within(testing_tools::kEventuallyBound, &received));
  EXPECT_TRUE(received.empty());  // closed without an answer

  auto answer = waiting->read_to_end();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kCallbackSuccessAnswer);
  EXPECT_EQ(*serving.get(), "after");
}

TEST_F(CallbackServer, FailsWhenAcceptingFails) {
  // Closed on the serving strand, like every other use of the listener.
  asio::post(strand, [this] { listener->close(); });
  // A failed accept ends serving with an error, whereas a bad request only costs that one
  // connection.
  auto result = serving.get();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace vorn::cloud
