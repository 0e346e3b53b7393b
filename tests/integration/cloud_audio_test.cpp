// fetch_meeting_audio against the fake service: ids, statuses, the size cap and the deadline.
#include "src/cloud/transfers.h"
#include "tests/integration/cloud_fixture.h"

namespace vorn::cloud {
namespace {

// The tests register a route on the fake, call fetch, and compare either the joined bytes or the
// exact error text. Ids are checked before any connection is made, then the status, then the size,
// both as announced and as it grows while streaming. The size cap comes from the service's
// options, so small_limit has to run before fetch. The deadline test starts the download itself
// instead of using fetch, because it must move the manual clock while the download is still
// running.
class AudioTest : public CloudTest {
 protected:
  Result<std::vector<uint8_t>> fetch(std::string meeting, std::optional<std::string> transcript = {}) {
    return run(fetch_meeting_audio(*service, AudioArgs{std::move(meeting), std::move(transcript)}));
  }
  void small_limit(uint64_t limit) {
    CloudOptions options = options_for(fake->base_url());
    options.audio_size_limit = limit;
    rebuild(options);
  }
  static std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
  // Length framing announces the total up front, so the cap can refuse the answer from its head.
  // Chunked framing announces nothing, so the cap can only act while pieces arrive.
  static FakeResponse audio(std::vector<std::string> pieces, bool chunked) {
    FakeResponse r;
    r.headers.emplace_back("Content-Type", "audio/mpeg");
    r.pieces = std::move(pieces);
    r.framing = chunked ? FakeResponse::Framing::kChunked : FakeResponse::Framing::kLength;
    return r;
  }
};

TEST_F(AudioTest, DownloadsTheNotesAudioWithTheToken) {
  fake->on("GET", "/meeting-notes/0042/audio", audio({"ID3", "\x01\x02"}, true));
  fake->on("GET", "/meeting-notes/0042/audio/tr-9", audio({"second"}, false));
  ASSERT_TRUE(service->store_session_token("tok"));
  auto whole = fetch("0042");
  ASSERT_TRUE(whole) << whole.error();
  // The two chunks have to come back joined in order: 3 bytes of "ID3" and 2 more, with no trace
  // of the chunk boundary.
  EXPECT_EQ(*whole, bytes("ID3\x01\x02"));
  auto one = fetch("0042", "tr-9");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, bytes("second"));
  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  // A GET without a body names no content type; the lookup has to find no such header at all.
  EXPECT_FALSE(requests[0].header("Content-Type"));
}

TEST_F(AudioTest, WithoutATokenTheRequestStillGoesOut) {
  fake->on("GET", "/meeting-notes/1/audio", FakeResponse::json(401, "{}"));
  auto result = fetch("1", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "401: audio fetch failed");
  // With no token stored the header is still sent, with nothing after "Bearer ". Searching the raw
  // request pins the trailing space too.
  EXPECT_NE(fake->requests().at(0).raw.find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

TEST_F(AudioTest, InvalidIdsSendNothing) {
  // A meeting id takes digits only, so a sign or a letter fails. A transcript id may hold a hyphen
  // ("tr-9" above) but no underscore or dot. An empty transcript id is refused, while an absent
  // one asks for the whole meeting.
  for (auto [meeting, transcript] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"", std::nullopt}, {"12a", std::nullopt}, {"-1", std::nullopt}, {"1", "a_b"}, {"1", "a.b"}, {"1", ""}}) {
    EXPECT_FALSE(fetch(meeting, transcript));
  }
  EXPECT_EQ(fake->connections(), 0u);
}

TEST_F(AudioTest, OnlyStatus200IsAccepted) {
  for (unsigned status : {204u, 206u, 302u, 404u, 500u}) {
    // Each pass replaces the route's answer. A 204 may not carry a body under HTTP, hence the
    // empty text. The 302 has to surface as an error of its own, and even the success codes 204
    // and 206 are refused.
    fake->on("GET", "/meeting-notes/5/audio", FakeResponse::text(status, "audio/mpeg", status == 204 ? "" : "xx"));
    auto result = fetch("5");
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(result.error(), std::to_string(status) + ": audio fetch failed");
  }
}

TEST_F(AudioTest, AnAnnouncedLengthAboveOneGibFailsBeforeAnyBodyByte) {
  FakeResponse huge;
  // The cap is 1024 * 1024 * 1024 = 1073741824 bytes, so this length is one too many. The clock is
  // not moved here, so a client that waited for the body would not be rescued by its deadline.
  huge.headers.emplace_back("Content-Length", "1073741825");
  huge.ending = FakeResponse::Ending::kHang;  // no body byte ever comes
  fake->on("GET", "/meeting-notes/7/audio", huge);
  auto result = fetch("7");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "meeting audio too large to play: 1073741825 bytes");

  FakeResponse at_limit;
  at_limit.headers.emplace_back("Content-Length", "1073741824");
  at_limit.ending = FakeResponse::Ending::kClose;
  fake->on("GET", "/meeting-notes/8/audio", at_limit);
  auto accepted_head = fetch("8");
  ASSERT_FALSE(accepted_head);  // the body then breaks off, but the length itself passed
  EXPECT_EQ(accepted_head.error().find("too large"), std::string::npos) << accepted_head.error();
}

struct CapCase {
  const char* name;
  std::vector<std::string> pieces;
  bool chunked;
  std::string error;  // empty: accepted
};

class AudioCap : public AudioTest, public ::testing::WithParamInterface<CapCase> {};

// The limit is inclusive: 16 bytes pass and the 17th fails, whichever way the answer is framed.
TEST_P(AudioCap, HoldsAtMostTheLimit) {
  small_limit(16);
  fake->on("GET", "/meeting-notes/9/audio", audio(GetParam().pieces, GetParam().chunked));
  auto result = fetch("9");
  if (GetParam().error.empty()) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 16u);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().error);
  }
}

// An announced answer is refused with its full length, 16 + 1 = 17. A streamed one is refused with
// the total including the piece that crosses the cap, 10 + 8 = 18, not the 16 that would still
// have fitted.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCap,
    ::testing::Values(
        CapCase{"announced_exactly", {"0123456789abcdef"}, false, ""},
        CapCase{"announced_one_more", {"0123456789abcdefX"}, false, "meeting audio too large to play: 17 bytes"},
        CapCase{"streamed_exactly", {"0123456789", "abcdef"}, true, ""},
        CapCase{"streamed_crossing", {"0123456789", "abcdefgh"}, true, "meeting audio too large to play: 18 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioTest, TheSixtySecondDeadlineCutsADownloadThatKeepsTrickling) {
  FakeResponse trickle = audio({"b"}, true);
  trickle.repeat_pieces = true;
  trickle.piece_interval = 2ms;
  fake->on("GET", "/meeting-notes/3/audio", trickle);
  auto pending =
      asio::co_spawn(runtime.executor(), fetch_meeting_audio(*service, AudioArgs{"3", std::nullopt}), asio::use_future);
  ASSERT_TRUE(fake->wait_for_requests(1));
  // The deadline has to be sleeping on the manual clock before the clock moves; an advance made
  // earlier would not count towards it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 59 s must leave the download running and one more second must end it: 59 + 1 = 60 s, the 60000
  // ms in the error.
  clock.advance(59s);
  EXPECT_TRUE(testing_tools::running_at_next_wait(pending, [&] { return clock.sleepers() >= 1; }))
      << "ended before its deadline";
  clock.advance(1s);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "request timed out after 60000 ms");
}

}  // namespace
}  // namespace vorn::cloud
