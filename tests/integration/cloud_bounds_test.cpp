// What a misbehaving service gets from the cloud client: every request ends by its deadline
// however slowly the service trickles, an upload's deadline grows with its body, and no
// answer is read past the answer limit. The stall limit is raised to a day in the deadline
// tests, so that only the deadline can end a request.
#include "src/cloud/api_request.h"
#include "src/cloud/session.h"
#include "src/cloud/transfers.h"
#include "tests/integration/cloud_fixture.h"
#include "tests/support/eventually.h"

namespace vorn::cloud {
namespace {

using Millis = std::chrono::milliseconds;

// Each command as one text: the failure, or "answered" and the status.
asio::awaitable<std::string> call_api(const CloudService& service) {
  ApiRequestArgs args{"GET", "/peer", std::nullopt};
  auto result = co_await api_request(service, std::move(args));
  co_return result ? "answered " + std::to_string(result->status) : result.error();
}

asio::awaitable<std::string> call_upload(const CloudService& service, std::size_t bytes) {
  UploadArgs args{"/peer", std::vector<uint8_t>(bytes, 1), "take.mp3", {}};
  auto result = co_await upload_file(service, std::move(args));
  co_return result ? "answered " + std::to_string(result->status) : result.error();
}

asio::awaitable<std::string> call_small_upload(const CloudService& service) {
  co_return co_await call_upload(service, 1000);
}

asio::awaitable<std::string> call_presigned(const CloudService& service) {
  PresignedArgs args{service.api_base() + "/peer", std::vector<uint8_t>(1000, 1), "audio/mpeg"};
  auto result = co_await put_presigned(service, std::move(args));
  co_return result ? "answered " + std::to_string(*result) : result.error();
}

asio::awaitable<std::string> call_session(const CloudService& service) {
  auto result = co_await check_session(service);
  co_return result ? std::string("answered") : result.error();
}

using Command = asio::awaitable<std::string> (*)(const CloudService&);

FakeResponse trickled_body() {
  FakeResponse r;
  r.pieces = {"{"};
  r.repeat_pieces = true;
  r.piece_interval = Millis(1);
  r.framing = FakeResponse::Framing::kChunked;
  return r;
}

// For the commands that read no body: a head that never ends.
FakeResponse trickled_head() {
  FakeResponse r = trickled_body();
  r.pieces = {"X-Wait: 1\r\n"};
  r.pieces_in_head = true;
  return r;
}

class CloudBoundsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    CloudOptions options = options_for(fake->base_url());
    options.client.stall_timeout = std::chrono::hours(24);
    rebuild(options);
    ASSERT_TRUE(service->store_session_token("tok"));
  }

  // Runs `command` against the route; the clock is moved to one millisecond before
  // `deadline` (nothing ends) and then to it.
  void expect_ends_at(asio::awaitable<std::string> command, Millis deadline) {
    auto pending = asio::co_spawn(runtime.executor(), std::move(command), asio::use_future);
    ASSERT_TRUE(fake->wait_for_requests(1));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(deadline - Millis(1));
    EXPECT_TRUE(testing_tools::running_at_next_wait(pending, [&] { return clock.sleepers() >= 1; }))
        << "ended before its deadline";
    clock.advance(Millis(1));
    ASSERT_EQ(pending.wait_for(testing_tools::kEventuallyBound), std::future_status::ready)
        << "the request did not end at its deadline";
    EXPECT_EQ(pending.get(), "request timed out after " + std::to_string(deadline.count()) + " ms");
  }
};

struct TrickleCase {
  const char* name;
  std::string method;
  std::string path;
  FakeResponse response;
  Command command;
  Millis deadline;  // 120 s, and an upload's 1000 bytes at 32 KiB/s (30.5 ms, rounded up)
  friend void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }
};

class PeerTrickles : public CloudBoundsTest, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(PeerTrickles, EveryRequestEndsByItsDeadline) {
  const TrickleCase& c = GetParam();
  fake->on(c.method, c.path, c.response);
  expect_ends_at(c.command(*service), c.deadline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerTrickles,
    ::testing::Values(
        TrickleCase{"api_request_body", "GET", "/peer", trickled_body(), call_api, Millis(120'000)},
        TrickleCase{"api_request_head", "GET", "/peer", trickled_head(), call_api, Millis(120'000)},
        TrickleCase{"upload_file_body", "POST", "/peer", trickled_body(), call_small_upload, Millis(120'031)},
        TrickleCase{"put_presigned_head", "PUT", "/peer", trickled_head(), call_presigned, Millis(120'031)},
        TrickleCase{"check_session_head", "GET", "/auth/session", trickled_head(), call_session, Millis(120'000)}),
    [](const auto& info) { return std::string(info.param.name); });

// A 55 MB recording on a 256 kbit/s uplink takes 1719 s to send: its deadline is later.
TEST_F(CloudBoundsTest, AnUploadsDeadlineGrowsWithItsBody) {
  constexpr std::size_t kBytes = 55'000'000;
  const Millis deadline(120'000 + (kBytes * 1000 + 32767) / 32768);
  EXPECT_GT(deadline, Millis(kBytes * 1000 / 32'000));
  fake->on("POST", "/peer", FakeResponse::hang());  // reads the whole body, then answers nothing
  expect_ends_at(call_upload(*service, kBytes), deadline);
}

FakeResponse endless_answer() {
  FakeResponse r;
  r.pieces = {std::string(64 * 1024, ' ')};
  r.repeat_pieces = true;
  r.framing = FakeResponse::Framing::kChunked;
  return r;
}

FakeResponse announced_answer(uint64_t length) {
  FakeResponse r = FakeResponse::json(200, "{}");
  r.headers = {{"Content-Length", std::to_string(length)}};
  r.ending = FakeResponse::Ending::kClose;
  return r;
}

FakeResponse json_until_close(std::size_t bytes) {
  FakeResponse r;
  r.pieces = {"[" + std::string(bytes - 2, ' ') + "]"};
  r.framing = FakeResponse::Framing::kUntilClose;
  return r;
}

struct OversizedCase {
  const char* name;
  FakeResponse response;
  friend void PrintTo(const OversizedCase& c, std::ostream* os) { *os << c.name; }
};

class OversizedAnswers : public CloudTest, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedAnswers, AreCutAtTheLimitWithAClearError) {
  fake->on("*", "/peer", GetParam().response);
  const std::string too_large = "the answer is larger than 16777216 bytes";
  EXPECT_EQ(run(call_api(*service)), too_large);
  EXPECT_EQ(run(call_small_upload(*service)), too_large);
}

INSTANTIATE_TEST_SUITE_P(Cases, OversizedAnswers,
                         ::testing::Values(OversizedCase{"endless_chunks", endless_answer()},
                                           OversizedCase{"announced_100_mb", announced_answer(100'000'000)},
                                           OversizedCase{"json_one_byte_over", json_until_close((16u << 20) + 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudBoundsTest, AnAnswerAtTheLimitIsRead) {
  fake->on("GET", "/peer", json_until_close(16u << 20));
  EXPECT_EQ(run(call_api(*service)), "answered 200");
}

}  // namespace
}  // namespace vorn::cloud
