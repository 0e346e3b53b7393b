// The real client against the fake service on 127.0.0.1.
#include "src/net/http_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "tests/fakes/await.h"
#include "tests/fakes/fake_service.h"
#include "tests/fakes/test_pki.h"
#include "tests/support/eventually.h"

namespace vorn::net {
namespace {

using fakes::FakeResponse;
using fakes::FakeService;
using namespace std::chrono_literals;

// Runs the real HttpClient over a real socket against a fake service started afresh for each test.
// A test registers an answer with fake->on(), sends a request through send(), send_with() or a
// client of its own, then checks both the result and what the fake recorded. The clock is a
// ManualClock, so the client's timeouts move when a test advances it. Tests that need to act while
// a request is in flight spawn the coroutine themselves instead of blocking in await.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeService::start();
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use fake without
    // checking it for null.
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
  }

  ClientConfig config() const {
    ClientConfig c;
    c.user_agent = "TestAgent/1.0";
    c.allow_loopback_http = true;
    return c;
  }

  Result<Response> send(Request request) { return send_with(config(), std::move(request)); }
  Result<Response> send_with(ClientConfig c, Request request) {
    // The client lives on this frame and await hands back the finished result, so the client
    // outlives the coroutine that uses it.
    HttpClient client(std::move(c), clock);
    return fakes::await(runtime, client.send(std::move(request)));
  }
  Request get(const std::string& path) {
    Request r;
    // The path is appended as it stands, query included, so it has to begin with a slash. The
    // method is left at its default, which goes out as GET.
    r.url = fake->base_url() + path;
    return r;
  }

  // Members are destroyed in reverse order, so the fake and then the clock go while the runtime
  // still exists.
  Runtime runtime{Runtime::Options{.workers = 2, .blocking_threads = 1}};
  ManualClock clock;
  std::unique_ptr<FakeService> fake;
};

TEST_F(HttpClientTest, SendsUserAgentAndHeadersInOrderAndReadsTheAnswer) {
  FakeResponse answer = FakeResponse::json(201, R"({"ok":true})");
  answer.headers.emplace_back("Set-Cookie", "a=1");
  answer.headers.emplace_back("Set-Cookie", "session_token=x; Path=/");
  fake->on("GET", "/items", answer);

  Request request = get("/items?page=2");
  request.headers = {{"Authorization", "Bearer "}, {"Content-Type", "application/json"}};
  auto response = send(request);

  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 201u);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_FALSE(response->body_error);
  // Repeated headers stay separate values in the order they arrived, and the lookup ignores case:
  // the fake sent "Set-Cookie".
  EXPECT_EQ(response->head.values("set-cookie"), (std::vector<std::string>{"a=1", "session_token=x; Path=/"}));
  EXPECT_EQ(response->head.content_length, 11u);

  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& raw = requests[0].raw;
  EXPECT_TRUE(raw.starts_with("GET /items?page=2 HTTP/1.1\r\n")) << raw;
  EXPECT_EQ(requests[0].header("User-Agent"), "TestAgent/1.0");
  // The empty token stays "Bearer " with its space, and Authorization precedes Content-Type.
  auto authorization = raw.find("\r\nAuthorization: Bearer \r\n");
  // The leading line break ties the match to the start of a header line and the trailing one to
  // its end, so neither search can hit part of another header.
  auto content_type = raw.find("\r\nContent-Type: application/json\r\n");
  // Both positions must be real before they are compared: npos is the largest size_t, so a missing
  // Content-Type would otherwise pass the "less than" check.
  ASSERT_NE(authorization, std::string::npos) << raw;
  ASSERT_NE(content_type, std::string::npos) << raw;
  EXPECT_LT(authorization, content_type);
  EXPECT_FALSE(requests[0].header("Expect"));
  EXPECT_FALSE(requests[0].header("Content-Length"));
}

TEST_F(HttpClientTest, BodyIsSentWholeWithItsLength) {
  fake->on("PATCH", "/x", FakeResponse::json(200, "{}"));
  Request request = get("/x");
  request.method = "PATCH";
  request.body = R"("text")";
  auto response = send(request);
  ASSERT_TRUE(response) << response.error();
  // at(0) throws if nothing was recorded, which fails the test where operator[] would be undefined
  // behaviour.
  auto recorded = fake->requests().at(0);
  EXPECT_EQ(recorded.method, "PATCH");
  EXPECT_EQ(recorded.body, R"("text")");
  // The quotes belong to the raw string, so the body is four letters and two quotes, 6 bytes.
  EXPECT_EQ(recorded.header("Content-Length"), "6");
  EXPECT_FALSE(recorded.header("Transfer-Encoding"));
  EXPECT_FALSE(recorded.header("Content-Type"));  // none asked for, none sent
}

TEST_F(HttpClientTest, EveryRequestHasAConnectionOfItsOwn) {
  fake->on("GET", "/x", FakeResponse::json(200, "{}"));
  ASSERT_TRUE(send(get("/x")));
  ASSERT_TRUE(send(get("/x")));
  EXPECT_EQ(fake->connections(), 2u);
  // value_or makes a missing header and an empty one count the same; what must not appear is a
  // value such as "close" or "keep-alive".
  EXPECT_EQ(fake->requests().at(0).header("Connection").value_or(""), "");
}

// The name becomes the suffix of the generated test's name, so it must be unique in the suite and
// hold only letters, digits and underscores.
struct BodyCase {
  const char* name;
  FakeResponse response;
};

class HttpClientBodies : public HttpClientTest, public ::testing::WithParamInterface<BodyCase> {};

// One expected body serves every framing: how the answer was cut up, paced or ended must leave no
// trace in what send() returns.
TEST_P(HttpClientBodies, AssemblesTheBody) {
  fake->on("GET", "/b", GetParam().response);
  auto response = send(get("/b"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "hello world");
  EXPECT_FALSE(response->body_error);
}

FakeResponse pieces(FakeResponse::Framing framing, std::chrono::milliseconds interval = 0ms) {
  FakeResponse r;
  r.pieces = {"hel", "lo ", "world"};
  r.framing = framing;
  r.piece_interval = interval;
  // Without a length or chunk markers, only the close tells the client that the body is complete,
  // so this framing needs that ending.
  if (framing == FakeResponse::Framing::kUntilClose) r.ending = FakeResponse::Ending::kClose;
  return r;
}

INSTANTIATE_TEST_SUITE_P(Framings, HttpClientBodies,
                         ::testing::Values(BodyCase{"length", pieces(FakeResponse::Framing::kLength)},
                                           BodyCase{"chunked", pieces(FakeResponse::Framing::kChunked)},
                                           BodyCase{"trickled", pieces(FakeResponse::Framing::kChunked, 5ms)},
                                           BodyCase{"until_close", pieces(FakeResponse::Framing::kUntilClose)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  FakeResponse moved = FakeResponse::text(302, "text/plain", "moved");
  // The target is the fake itself, so a client that did follow the redirect would show up as a
  // second recorded request.
  moved.headers.emplace_back("Location", fake->base_url() + "/elsewhere");
  fake->on("GET", "/old", moved);
  auto response = send(get("/old"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 302u);
  EXPECT_EQ(fake->requests().size(), 1u);
}

// Cases are filled in by position, so the order of the fields matters. The error is compared
// whole, not searched for a part.
struct RefusedCase {
  const char* name;
  std::string url;  // "{base}" is replaced by the fake's address
  std::vector<std::pair<std::string, std::string>> headers;
  bool allow_loopback_http = true;
  std::string error;
};

class HttpClientRefusals : public HttpClientTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HttpClientRefusals, FailBeforeAnythingIsSent) {
  const RefusedCase& c = GetParam();
  Request request;
  request.url = c.url;
  // The parameters are built when the suite is registered, before any fake has a port, so the
  // address can only be put in here. 6 is the length of "{base}".
  if (auto at = request.url.find("{base}"); at != std::string::npos) request.url.replace(at, 6, fake->base_url());
  request.headers = c.headers;
  ClientConfig cfg = config();
  cfg.allow_loopback_http = c.allow_loopback_http;
  auto response = send_with(cfg, request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), c.error);
  // Counting connections rather than requests shows that the refusal came before the client even
  // connected.
  EXPECT_EQ(fake->connections(), 0u);
}

// The header cases expect an error that names the header but does not repeat its value. The NUL
// case gives its length of 3 explicitly, since a plain literal would end at the NUL and become
// just "a". In http_elsewhere the loopback permission is on, yet it does not extend to another
// host.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientRefusals,
    ::testing::Values(
        RefusedCase{"cr_in_value",
                    "{base}/x",
                    {{"Authorization", "Bearer a\rb"}},
                    true,
                    "invalid header value for Authorization"},
        RefusedCase{"lf_in_value",
                    "{base}/x",
                    {{"Authorization", "Bearer a\nInjected: 1"}},
                    true,
                    "invalid header value for Authorization"},
        RefusedCase{"nul_in_value",
                    "{base}/x",
                    {{"Content-Type", std::string("a\0b", 3)}},
                    true,
                    "invalid header value for Content-Type"},
        RefusedCase{"bad_name", "{base}/x", {{"Bad Name", "v"}}, true, "invalid header name: Bad Name"},
        RefusedCase{
            "http_not_allowed", "{base}/x", {}, false, "refusing plain http to 127.0.0.1: only https is allowed"},
        RefusedCase{"http_elsewhere",
                    "http://example.com/x",
                    {},
                    true,
                    "refusing plain http to example.com: only https is allowed"},
        RefusedCase{"ftp", "ftp://127.0.0.1/x", {}, true, "unsupported URL scheme: ftp"},
        RefusedCase{"file", "file:///etc/passwd", {}, true, "unsupported URL scheme: file"},
        RefusedCase{"relative", "/x", {}, true, "relative URL without a base"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, TransportFailuresAreTheClientsText) {
  fake->on("GET", "/close", FakeResponse::close());
  auto closed = send(get("/close"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Empty reply from server");

  // The port is read while the fake still runs; after stop() the same address is used as one where
  // nothing listens.
  uint16_t port = fake->port();
  fake->stop();
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = send(request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << refused.error();
}

TEST_F(HttpClientTest, ABodyThatBreaksOffIsReportedBesideTheHead) {
  FakeResponse cut;
  // The head promises 10 bytes, but the connection closes after 3, so the client can tell that the
  // body is incomplete.
  cut.headers.emplace_back("Content-Length", "10");
  cut.body = "abc";
  cut.ending = FakeResponse::Ending::kClose;
  fake->on("GET", "/cut", cut);

  auto response = send(get("/cut"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 200u);
  // This has to be fatal, because the optional is dereferenced at the end of the test.
  ASSERT_TRUE(response->body_error);
  // The three bytes that did arrive are not handed out: a broken body is reported as an error with
  // an empty body, not as a partial one.
  EXPECT_TRUE(response->body.empty());

  HttpClient client(config(), clock);
  // stream() has no response in which to put a body error beside the head, so the same break fails
  // the whole call, with the same text.
  auto streamed = fakes::await(runtime, client.stream(get("/cut"), nullptr, [](std::string_view) { return ok(); }));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), *response->body_error);
}

TEST_F(HttpClientTest, StreamStopsAfterTheHeadOrOnAHandlersError) {
  FakeResponse endless;
  endless.pieces = {"xxxxxxxx"};
  endless.repeat_pieces = true;
  endless.piece_interval = 1ms;
  endless.framing = FakeResponse::Framing::kChunked;
  fake->on("GET", "/endless", endless);
  HttpClient client(config(), clock);

  auto stopped = fakes::await(
      runtime,
      client.stream(
          get("/endless"), [](const ResponseHead&) -> Result<AfterHead> { return AfterHead::kStop; }, nullptr));
  // Stopping at the head is a success and returns that head, although the body would never have
  // ended.
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, 200u);

  std::size_t seen = 0;
  auto refused = fakes::await(runtime, client.stream(get("/endless"), nullptr, [&](std::string_view piece) -> Status {
    seen += piece.size();
    // Exactly 64 bytes still pass. With pieces of 8 bytes the ninth brings the total to 72 and
    // fails, and the handler's own text comes back as the error of stream().
    if (seen > 64) return fail("too much");
    return ok();
  }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too much");
}

TEST_F(HttpClientTest, DeadlineRunsOnTheInjectedClockEvenWhileBytesArrive) {
  FakeResponse trickle;
  trickle.pieces = {"a"};
  trickle.repeat_pieces = true;
  trickle.piece_interval = 2ms;
  trickle.framing = FakeResponse::Framing::kChunked;
  fake->on("GET", "/slow", trickle);
  HttpClient client(config(), clock);
  Request request = get("/slow");
  request.deadline = 60s;

  // A future is used instead of await so that this thread stays free to move the clock while the
  // request runs.
  auto pending = asio::co_spawn(runtime.executor(), client.send(request), asio::use_future);
  ASSERT_TRUE(fake->wait_for_requests(1));
  // The client must be waiting on the clock before time moves; an advance made too early could
  // pass before the deadline is being counted.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59s);
  // At 59 of 60 seconds the request must still be running. The predicate tells when the client is
  // waiting on the clock again, so a request that wrongly ended at this advance is noticed here.
  EXPECT_TRUE(testing_tools::running_at_next_wait(pending, [&] { return clock.sleepers() >= 1; }));
  clock.advance(1s);
  auto response = pending.get();
  // The head had come: the deadline still ends the whole request, not only its body.
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "request timed out after 60000 ms");

  // Before the head, it fails the request.
  fake->on("GET", "/hang", FakeResponse::hang());
  Request hanging = get("/hang");
  hanging.deadline = 60s;
  auto second = asio::co_spawn(runtime.executor(), client.send(hanging), asio::use_future);
  // The count covers the whole life of the fake, so the earlier /slow request is the first and
  // this one the second.
  ASSERT_TRUE(fake->wait_for_requests(2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(60s);
  auto failed = second.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "request timed out after 60000 ms");
}

FakeResponse endless_chunks(std::string piece) {
  FakeResponse endless;
  endless.pieces = {std::move(piece)};
  endless.repeat_pieces = true;
  // Chunked framing announces no total length, so a client can notice that such an answer is too
  // large only while the bytes arrive.
  endless.framing = FakeResponse::Framing::kChunked;
  return endless;
}

struct LimitCase {
  const char* name;
  FakeResponse response;
  uint64_t limit;
  std::optional<std::string> body;  // what a request within the limit reads
  // gtest finds this by argument-dependent lookup and prints the case's name; without it, it would
  // dump the raw bytes of the struct.
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientAnswerLimits : public HttpClientTest, public ::testing::WithParamInterface<LimitCase> {};

// Both ways of reading an answer stop at the limit: send() fails as a whole, stream() fails
// without handing on the piece that crossed it.
TEST_P(HttpClientAnswerLimits, AnAnswerOverTheLimitFailsBothWays) {
  const LimitCase& c = GetParam();
  fake->on("GET", "/a", c.response);
  Request request = get("/a");
  request.answer_limit = c.limit;
  const std::string too_large = "the answer is larger than " + std::to_string(c.limit) + " bytes";

  // send() takes its request by value, so this passes a copy and the same request can be streamed
  // below.
  auto sent = send(request);
  std::string streamed_body;
  HttpClient client(config(), clock);
  auto streamed = fakes::await(runtime, client.stream(request, nullptr, [&](std::string_view piece) {
    streamed_body.append(piece);
    return ok();
  }));
  // A case with a body lies within the limit and must succeed both ways; the checks after this
  // block are for answers that cross it.
  if (c.body) {
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->body, *c.body);
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed_body, *c.body);
    return;
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), too_large);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), too_large);
  // Pieces below the limit may have been handed on already. In chunked_crossing "hel" and "lo "
  // make 6 bytes, and "world" would make 11, over the limit of 10. The bound is the limit and not
  // 6, because the network may split or join pieces.
  EXPECT_LE(streamed_body.size(), c.limit);
}

// The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not. The same edge is tried with a
// chunked "hello world", 11 bytes, against limits of 11 and 10. The endless case has a limit of 16
// MiB, which is 256 pieces of 64 KiB, so it is crossed by the piece after those.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientAnswerLimits,
    ::testing::Values(LimitCase{"announced_exactly", FakeResponse::json(200, "0123456789"), 10, "0123456789"},
                      LimitCase{"announced_one_more", FakeResponse::json(200, "0123456789X"), 10, std::nullopt},
                      LimitCase{"chunked_exactly", pieces(FakeResponse::Framing::kChunked), 11, "hello world"},
                      LimitCase{"chunked_crossing", pieces(FakeResponse::Framing::kChunked), 10, std::nullopt},
                      LimitCase{"until_close_crossing", pieces(FakeResponse::Framing::kUntilClose), 10, std::nullopt},
                      // An answer that never ends, as fast as the link carries it.
                      LimitCase{"endless_chunks", endless_chunks(std::string(64 * 1024, 'x')), 16u << 20,
                                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, AHeadThatNeverEndsIsCutByTheClient) {
  FakeResponse endless;
  // Each piece is a complete header line of 1,012 bytes. As the blank line that closes a head
  // never comes, the handler below gets no head to stop at, and the request can end only by the
  // client's own limit on headers.
  endless.pieces = {"X-Filler: " + std::string(1000, 'h') + "\r\n"};
  endless.repeat_pieces = true;
  endless.pieces_in_head = true;
  fake->on("GET", "/head", endless);
  HttpClient client(config(), clock);
  auto stopped = fakes::await(
      runtime, client.stream(
                   get("/head"), [](const ResponseHead&) -> Result<AfterHead> { return AfterHead::kStop; }, nullptr));
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("Too large response headers"), std::string::npos) << stopped.error();
}

TEST_F(HttpClientTest, StallLimitEndsARequestWhereNothingMoves) {
  fake->on("GET", "/hang", FakeResponse::hang());
  ClientConfig cfg = config();
  // No deadline is set on the request, so the stall limit is what ends it. The clock is driven as
  // in the deadline test: wait for the sleeper, check at 59 seconds, then add the last one.
  cfg.stall_timeout = 60s;
  HttpClient client(cfg, clock);
  auto pending = asio::co_spawn(runtime.executor(), client.send(get("/hang")), asio::use_future);
  ASSERT_TRUE(fake->wait_for_requests(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59s);
  EXPECT_TRUE(testing_tools::running_at_next_wait(pending, [&] { return clock.sleepers() >= 1; }));
  clock.advance(1s);
  auto failed = pending.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "request stalled: no data for 60000 ms");
}

TEST_F(HttpClientTest, CancellingTheCoroutineAbortsTheTransfer) {
  fake->on("GET", "/hang", FakeResponse::hang());
  HttpClient client(config(), clock);
  fakes::Cancellable<Result<Response>> task(runtime, client.send(get("/hang")));
  // Cancelling only after the fake has the request makes sure that a transfer in progress is
  // aborted, not one that has yet to start.
  ASSERT_TRUE(fake->wait_for_requests(1));
  task.cancel();
  // The bounded wait comes before get(), which would block for good if the cancellation had no
  // effect.
  ASSERT_EQ(task.result().wait_for(testing_tools::kEventuallyBound), std::future_status::ready);
  // Cancellation may surface in two ways, and both are accepted: as a failed Result from the
  // client, or as the operation_aborted exception that Asio throws out of a cancelled coroutine.
  try {
    auto result = task.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "request canceled");
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST_F(HttpClientTest, MultipartFormKeepsPartOrderAndTypes) {
  fake->on("POST", "/upload", FakeResponse::json(200, "{}"));
  Request request = get("/upload");
  request.method = "POST";
  // The file's content holds a NUL and a control byte, hence the explicit length of 5, and its
  // name holds a space. The second part has neither file name nor type, so its headers must name
  // neither.
  request.form = std::vector<FormPart>{
      {"file", "take 1.mp3", "audio/mpeg", std::string("ID3\0\x01", 5)},
      {"title", std::nullopt, std::nullopt, "Weekly"},
  };
  ASSERT_TRUE(send(request));
  auto recorded = fake->requests().at(0);
  auto type = recorded.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The client picks the boundary, so the expected body can only be built from the one announced
  // in the header.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(recorded.header("Content-Length"), std::to_string(recorded.body.size()));
  EXPECT_FALSE(recorded.header("Transfer-Encoding"));
  // A line of "--" and the boundary opens each part, and the last boundary carries a further "--"
  // that ends the form. Comparing the whole body also pins the order of the parts and every line
  // break.
  std::string expected =
      "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"take 1.mp3\"\r\n" +
      "Content-Type: audio/mpeg\r\n\r\n" + std::string("ID3\0\x01", 5) + "\r\n" + "--" + boundary + "\r\n" +
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n" + "Weekly\r\n" + "--" + boundary + "--\r\n";
  EXPECT_EQ(recorded.body, expected);
}

// Replaces the plain fake with one that serves TLS under a certificate authority made for the
// test. The base SetUp is not called, so only the TLS service is started.
class HttpsTest : public HttpClientTest {
 protected:
  void SetUp() override {
    auto pki = fakes::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    // The process id keeps test processes that run side by side from overwriting or removing each
    // other's file.
    ca_file = std::filesystem::path(::testing::TempDir()) / ("vorn-test-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the certificate is fully
    // written before a client opens the file.
    std::ofstream(ca_file) << pki->ca_certificate_pem;
    FakeService::Options options;
    options.tls = pki->server;
    auto started = FakeService::start(options);
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    fake->on("GET", "/x", FakeResponse::json(200, R"({"secure":true})"));
  }
  // gtest calls this even after a fatal failure in SetUp; removing a file that does not exist
  // returns false and does not throw.
  void TearDown() override { std::filesystem::remove(ca_file); }
  std::filesystem::path ca_file;
};

TEST_F(HttpsTest, ATrustedTestCaPassesAndAnUnknownOneIsRefused) {
  ASSERT_TRUE(fake->base_url().starts_with("https://"));
  ClientConfig trusting = config();
  // Plain http is switched off to show that https to a loopback address does not depend on that
  // permission.
  trusting.allow_loopback_http = false;
  trusting.extra_ca_file = ca_file.string();
  auto trusted = send_with(trusting, get("/x"));
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, R"({"secure":true})");

  // This configuration permits plain http on loopback but names no extra authority, and the
  // permission must not relax the certificate check.
  ClientConfig plain = config();
  auto refused = send_with(plain, get("/x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_EQ(fake->requests().size(), 1u);  // the refused one never got its request through
}

}  // namespace
}  // namespace vorn::net
