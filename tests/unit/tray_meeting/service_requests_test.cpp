/*
 * Runs the meeting requests against a fake HTTP service and checks what goes over the wire and how
 * each answer is judged. A call ends in a JSON value or in an error, and the error is either a
 * rejection of the session or a failure with a text. Replies are set on the fake before the call,
 * and afterwards its record of requests shows the path, query and headers sent. The deadline test
 * drives a fake clock, so it does not wait in real time.
 */
#include "src/tray_meeting/service_requests.h"

#include <gtest/gtest.h>

#include "src/core/text.h"
#include "src/core/time.h"
#include "tests/fakes/await.h"
#include "tests/unit/tray_meeting/meetings_fixture.h"

namespace vorn::tray_meeting {
namespace {

using fakes::FakeResponse;
using fakes::RecordedRequest;
using testing::MeetingsFixture;
using namespace std::chrono_literals;

class ServiceRequests : public MeetingsFixture {
 protected:
  // Blocks until the request has ended. The default is the token the fixture stored; the token is
  // an argument of the request, so a test can send another.
  MeetingResult<json::Value> note(int64_t id, std::string token = "tok-1") {
    return fakes::await(*runtime_, fetch_meeting_note(*service_, id, std::move(token)));
  }
};

struct StatusCase {
  unsigned status;
  std::string body;
  bool rejected;
  std::string text;  // Failed text ("" when rejected)
};

// The fixture is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Statuses : public ServiceRequests, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Statuses, DecideTheOutcome) {
  const StatusCase& c = GetParam();
  // A negative id goes into the path as it is, sign included.
  fake_->on("GET", "/meeting-notes/-7", FakeResponse::json(c.status, c.body));
  auto reply = note(-7);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().is_rejected(), c.rejected);
  EXPECT_EQ(reply.error().message, c.text);
}

// Only 401 and 403 count as a rejection, whatever the body holds, and they carry no text. Other
// error statuses, 402 and 404 among them, are failures that name the path and the status.
INSTANTIATE_TEST_SUITE_P(Table, Statuses,
                         ::testing::Values(StatusCase{401, "{}", true, ""}, StatusCase{403, "not json", true, ""},
                                           StatusCase{400, "{}", false, "/meeting-notes/-7 returned 400"},
                                           StatusCase{402, "{}", false, "/meeting-notes/-7 returned 402"},
                                           StatusCase{404, "{}", false, "/meeting-notes/-7 returned 404"},
                                           StatusCase{409, "{}", false, "/meeting-notes/-7 returned 409"},
                                           StatusCase{429, "{}", false, "/meeting-notes/-7 returned 429"},
                                           StatusCase{500, "{}", false, "/meeting-notes/-7 returned 500"}));

TEST_F(ServiceRequests, A2xxBodyMustBeJsonAndNullIsAValue) {
  fake_->on("GET", "/meeting-notes/1", FakeResponse::json(200, "null"));
  fake_->on("GET", "/meeting-notes/2", FakeResponse::json(200, ""));
  fake_->on("GET", "/meeting-notes/3", FakeResponse::json(204, ""));
  auto null_body = note(1);
  ASSERT_TRUE(null_body) << null_body.error().message;
  EXPECT_TRUE(null_body->is_null());
  // An empty body is a failure even with 204, unlike the literal null above, which is a value. The
  // text is only required to exist.
  for (int64_t id : {2, 3}) {
    auto empty = note(id);
    ASSERT_FALSE(empty);
    EXPECT_FALSE(empty.error().is_rejected());
    EXPECT_FALSE(empty.error().message.empty());
  }
}

TEST_F(ServiceRequests, HeadersCarryTheTokenAndTheJsonContentType) {
  fake_->on("GET", "/meeting-notes/5", FakeResponse::json(200, "{}"));
  // An empty token is still sent, so the header keeps its scheme and the space after it.
  ASSERT_TRUE(note(5, ""));
  auto sent = requests_to("/meeting-notes/5");
  ASSERT_EQ(sent.size(), 1u);
  // The fake trims header values as HTTP allows; the bytes show the space after "Bearer".
  EXPECT_NE(sent[0].raw.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << sent[0].raw;
  // Comparing the whole list also fails if the header is sent twice.
  EXPECT_EQ(sent[0].headers_named("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent[0].header("User-Agent"), "MorvaDesktop/0.2.1");
}

// A line break would end the header and begin another, so the call fails before any request
// leaves.
TEST_F(ServiceRequests, ATokenWithALineBreakIsNeverSent) {
  auto reply = note(5, "tok\nInjected: 1");
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().is_rejected());
  EXPECT_EQ(reply.error().message, "invalid header value for Authorization");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ServiceRequests, TheMeetingRangeIsSentAsMillisecondUtcFormEncoded) {
  fake_->on("GET", "/meetings", FakeResponse::json(200, R"({"meetings":[]})"));
  auto start = *parse_rfc3339("2024-03-31T00:00:00Z");
  // The fraction is cut, not rounded: .9996 becomes .999, where rounding would give 22:00:00.000.
  auto end = *parse_rfc3339("2024-03-31T21:59:59.9996Z");
  auto reply = fakes::await(*runtime_, fetch_meetings_in_range(*service_, start, end, "tok-1"));
  ASSERT_TRUE(reply) << reply.error().message;
  auto sent = requests_to("/meetings");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "startDate=2024-03-31T00%3A00%3A00.000Z&endDate=2024-03-31T21%3A59%3A59.999Z");
}

// Within its short deadline a fast service could still send gigabytes: the answer limit
// cuts it.
TEST_F(ServiceRequests, AnAnswerThatNeverEndsIsCutAtTheLimit) {
  FakeResponse endless;
  endless.pieces = {std::string(64 * 1024, ' ')};
  endless.repeat_pieces = true;
  // Chunked framing announces no length, so the limit can only be noticed while reading. 16777216
  // bytes are 256 of these 64 KiB pieces.
  endless.framing = FakeResponse::Framing::kChunked;
  fake_->on("GET", "/meeting-notes/4", endless);
  auto reply = note(4);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().is_rejected());
  EXPECT_EQ(reply.error().message, "the answer is larger than 16777216 bytes");
}

TEST_F(ServiceRequests, ADeadlineTurnsIntoTheTimedOutText) {
  fake_->on("GET", "/meeting-notes/9", FakeResponse::hang());
  std::string status_path = "/meeting-notes/9";
  // Starts the call without waiting for it, so the test can move the clock while the answer is
  // still open.
  fakes::Cancellable<MeetingResult<json::Value>> call(
      *runtime_, checked_within(*service_, fetch_meeting_note(*service_, 9, "tok-1"), status_path));
  ASSERT_TRUE(fake_->wait_for_requests(1));
  // The deadline must be waiting on the fake clock before time moves; a timer set after the jump
  // would count from the later time and the call would not end.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(15s);
  auto reply = call.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "/meeting-notes/9 timed out");
}

}  // namespace
}  // namespace vorn::tray_meeting
