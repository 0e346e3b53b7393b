// check_session, sign_out and the readiness gate's cloud half against the fake service.
#include "src/cloud/session.h"
#include "tests/integration/cloud_fixture.h"

namespace vorn::cloud {
namespace {

// The tests store a token, set how /auth/session answers, and then look at both the result and
// what is left in the store. check_session and cloud_session_ready send the same request but treat
// a rejection differently: the check reports no session and keeps the token, while the gate
// answers false and drops it. When the service gives no answer, both keep the token. sign_out
// works on the store alone.
class SessionTest : public CloudTest {};

TEST_F(SessionTest, CheckWithoutAStoredTokenSendsNothing) {
  auto info = run(check_session(*service));
  ASSERT_TRUE(info) << info.error();
  // Having no session is a success that holds null, not an error.
  EXPECT_TRUE(to_json(*info).is_null());
  EXPECT_EQ(fake->connections(), 0u);
}

TEST_F(SessionTest, AnAcceptedTokenIsGivenBackAsStored) {
  fake->on("GET", "/auth/session", FakeResponse::json(200, R"({"sessionToken":"from-service"})"));
  ASSERT_TRUE(service->store_session_token("stored one"));
  auto info = run(check_session(*service));
  ASSERT_TRUE(info) << info.error();
  // The token in the service's answer is ignored; the caller gets the stored one back, space
  // included.
  EXPECT_EQ(json::to_compact(to_json(*info)), R"({"sessionToken":"stored one"})");
  auto recorded = fake->requests().at(0);
  EXPECT_EQ(recorded.method, "GET");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer stored one");
  EXPECT_EQ(recorded.header("Content-Type"), "application/json");
  EXPECT_EQ(recorded.header("User-Agent"), "MorvaDesktop/0.2.1");
}

TEST_F(SessionTest, ARejectedSessionIsNullAndTheTokenStays) {
  for (unsigned status : {401u, 403u, 500u}) {
    fake->on("GET", "/auth/session", FakeResponse::json(status, "{}"));
    ASSERT_TRUE(service->store_session_token("tok"));
    auto first = run(check_session(*service));
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(*first) << status;
    // The second check shows that the first left the token in use: the loop below expects it on
    // all 3 * 2 = 6 requests.
    auto second = run(check_session(*service));
    ASSERT_TRUE(second);
    EXPECT_EQ(service->load_session_token(), "tok");
  }
  for (const auto& request : fake->requests()) EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

TEST_F(SessionTest, AnUnreachableServiceFailsTheCheckAndKeepsTheToken) {
  ASSERT_TRUE(service->store_session_token("tok"));
  fake->stop();
  auto info = run(check_session(*service));
  // A service that cannot be reached is an error, unlike a rejection, which is a success without a
  // session.
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().find("Failed to connect"), std::string::npos) << info.error();
  EXPECT_EQ(service->load_session_token(), "tok");
}

TEST_F(SessionTest, SignOutForgetsTheTokenAndMayRunTwice) {
  ASSERT_TRUE(service->store_session_token("tok"));
  ASSERT_TRUE(sign_out(*service));
  // Signing out with nothing stored succeeds as well.
  ASSERT_TRUE(sign_out(*service));
  EXPECT_FALSE(service->load_session_token());
  // The key itself has to leave the file, not stay behind with an empty value.
  EXPECT_EQ(session_file_text().find("session_token"), std::string::npos);
  EXPECT_EQ(fake->connections(), 0u);
}

struct GateCase {
  const char* name;
  std::optional<std::string> token;
  std::optional<unsigned> status;  // none: the service is unreachable
  bool ready;
  // Compared only when the case has a status; with the fake stopped there is no request to count.
  bool requested;
  bool token_kept;
};

class ReadinessGate : public SessionTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ReadinessGate, AsksTheServiceAndDropsARejectedToken) {
  const GateCase& c = GetParam();
  if (c.token) {
    ASSERT_TRUE(service->store_session_token(*c.token));
  }
  if (c.status) {
    fake->on("GET", "/auth/session", FakeResponse::json(*c.status, "{}"));
  } else {
    fake->stop();
  }
  EXPECT_EQ(run(cloud_session_ready(*service)), c.ready);
  if (c.status) {
    EXPECT_EQ(fake->requests().size(), c.requested ? 1u : 0u);
  }
  EXPECT_EQ(service->load_session_token().has_value(), c.token_kept);
}

// Any answer outside the accepted ones costs the token, even a 503, whereas an unreachable service
// leaves it alone. An empty token counts as no session, so nothing is sent, yet its entry stays in
// the store. The 204 case shows that acceptance is not limited to 200.
INSTANTIATE_TEST_SUITE_P(Cases, ReadinessGate,
                         ::testing::Values(GateCase{"no_token", std::nullopt, 200, false, false, false},
                                           GateCase{"empty_token", "", 200, false, false, true},
                                           GateCase{"accepted", "tok", 200, true, true, true},
                                           GateCase{"accepted_204", "tok", 204, true, true, true},
                                           GateCase{"unauthorized", "tok", 401, false, true, false},
                                           GateCase{"not_found", "tok", 404, false, true, false},
                                           GateCase{"unavailable", "tok", 503, false, true, false},
                                           GateCase{"unreachable", "tok", std::nullopt, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AStalledServiceCannotHoldTheGateForEver) {
  fake->on("GET", "/auth/session", FakeResponse::hang());
  ASSERT_TRUE(service->store_session_token("tok"));
  // Started without run(), because run() would block here and the clock has to be moved while the
  // gate waits.
  auto gate = asio::co_spawn(runtime.executor(), cloud_session_ready(*service), asio::use_future);
  ASSERT_TRUE(fake->wait_for_requests(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(service->options().client.stall_timeout);
  // The stall ends as a plain false, so callers of the gate have no error to handle.
  EXPECT_FALSE(gate.get());
  EXPECT_EQ(service->load_session_token(), "tok");  // no answer is no verdict on the token
}

}  // namespace
}  // namespace vorn::cloud
