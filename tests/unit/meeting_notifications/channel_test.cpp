/*
 * Drives the real notification channel against a local fake push server over TLS and a fake HTTP
 * service that answers the identity, channel signature and inbox requests. A session asks who the
 * user is, connects, subscribes to that user's private channel and looks at the inbox;
 * announcements then lead to further looks and notifications. Time is manual: a session that ends
 * sleeps on the recording clock until the test advances it. Tests therefore wait for the recorded
 * wait, then for the sleeper, and then move the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>

#include "src/meeting_notifications/control.h"
#include "src/net/http_client.h"
#include "tests/fakes/await.h"
#include "tests/fakes/pusher_server.h"
#include "tests/fakes/test_pki.h"
#include "tests/support/eventually.h"
#include "tests/unit/tray_meeting/meetings_fixture.h"

namespace vorn::meeting_notifications {
namespace {

using namespace std::chrono_literals;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using testing::MeetingsFixture;
using testing_tools::eventually;

// The manual clock, remembering every wait asked of it.
class RecordingClock final : public Clock {
 public:
  // Keeps a reference, so the manual clock must outlive this wrapper. Time is read from the inner
  // clock unchanged; sleeping is the one call that leaves a record.
  explicit RecordingClock(ManualClock& inner) : inner_(inner) {}
  SystemTime now() const override { return inner_.now(); }
  SteadyTime steady_now() const override { return inner_.steady_now(); }
  asio::awaitable<void> sleep_for(Duration d) override {
    {
      // The lock covers the append and is released before the co_await: held across the
      // suspension, it would block backoffs() for the whole sleep, and the coroutine might resume
      // on another thread. The wait is thus recorded shortly before the sleep begins.
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
    }
    co_await inner_.sleep_for(d);
  }
  // The waits between sessions, in order.
  std::vector<Duration> backoffs() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  ManualClock& inner_;
  mutable std::mutex mutex_;
  std::vector<Duration> waits_;  // guarded by mutex_
};

// The fake server and the signature handler share both values, which is what makes a subscription
// valid. The channel itself is given the key but not the secret, so it has to ask the service for
// a signature.
constexpr const char* kKey = "5f2b9c0e7a4d1e83b6c2";
constexpr const char* kSecret = "fake-pusher-secret";

class Channel : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    auto pki = fakes::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    auto server = fakes::PusherServer::start({pki->server, kKey, kSecret});
    ASSERT_TRUE(server) << server.error();
    pusher_ = std::move(*server);
    std::filesystem::path ca = dir_ / "ca.pem";
    std::ofstream(ca) << pki->ca_certificate_pem;
    // The waits between sessions go through the recording clock.
    recording_ = std::make_unique<RecordingClock>(*clock_);
    // The server's certificate comes from a CA made for the test, so its file must be handed to
    // the channel for the connection to succeed.
    ChannelOptions channel{pusher_->endpoint(), kKey, {ca.string(), false}};
    manager_ = make_shared_ref<NotificationManager>(channel, *recording_, services_->cloud);

    // These ids name the channel: org 7 and user 42 give "private-7-42". One is a number and the
    // other a text here, and another test swaps the kinds, so both forms must be accepted.
    fake_->on("GET", "/auth/me", FakeResponse::json(200, R"({"org_id":7,"id":"42","email":"a@b.c"})"));
    // Signs whatever socket id and channel name the client sends, so a client that sent wrong ones
    // would get a signature that does not match subscribe_frame.
    fake_->on("POST", "/pusher/auth", [](const RecordedRequest& request) {
      auto body = nlohmann::json::parse(request.body);
      std::string auth = fakes::pusher_channel_auth(kKey, kSecret, body["socketId"], body["channelName"]);
      return FakeResponse::json(200, nlohmann::json{{"auth", auth}}.dump());
    });
    inbox(R"([{"source":"meeting_prep","source_id":15,"message":"old","unread":true}])");
  }
  void TearDown() override {
    // The task is stopped first, while the runtime that carries it and the server it talks to are
    // still there.
    if (manager_) stop_notification_task(**manager_);
    runtime_->stop(200ms);
    pusher_->stop();
    MeetingsFixture::TearDown();
  }
  // Takes the items as JSON array text and wraps them in the reply object; every look gets the
  // same answer until the path is registered again.
  void inbox(const std::string& items) {
    fake_->on("GET", "/user-inbox-messages", FakeResponse::json(200, R"({"items":)" + items + "}"));
  }
  // The inbox as it stands at each look, in order (the last one stays): a look is answered by
  // its position, so an answer never depends on when the test moves on.
  void inbox_by_look(std::vector<std::string> looks) {
    // The counter sits behind a shared pointer because an atomic cannot be copied, while copies of
    // the handler must go on counting together.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    fake_->on("GET", "/user-inbox-messages", [looks = std::move(looks), count](const RecordedRequest&) {
      // With three looks the indexes run 0, 1, 2, 2 and so on. The list must not be empty, since
      // size() - 1 would then wrap round to a huge value.
      std::size_t n = std::min(count->fetch_add(1), looks.size() - 1);
      return FakeResponse::json(200, R"({"items":)" + looks[n] + "}");
    });
  }
  // Searches all frames received so far, not just new ones. Connections are numbered from 1, and 0
  // accepts a match from any of them.
  bool wait_for_text(const std::string& text, int connection = 0) {
    return eventually([&] {
      for (auto& frame : pusher_->frames())
        if (frame.text == text && (connection == 0 || frame.connection == connection)) return true;
      return false;
    });
  }
  // Counts equal lines over the whole captured log, so waiting for the nth repeat of a message
  // means passing n, not 1.
  bool wait_for_log(const std::string& line, long count = 1) {
    return eventually([&] {
      auto lines = log_lines();
      return std::count(lines.begin(), lines.end(), line) >= count;
    });
  }
  bool wait_for_notifications(std::size_t count) {
    return eventually([&] { return platform_->notifications().size() >= count; });
  }
  // The exact text expected from the client, so the key order matters as well. The signature
  // depends on the socket id, which differs by connection: the first has "1.4242", so a frame for
  // connection 1 does not match one for connection 2.
  std::string subscribe_frame(int connection) {
    std::string auth =
        fakes::pusher_channel_auth(kKey, kSecret, fakes::PusherServer::socket_id(connection), "private-7-42");
    return R"({"data":{"auth":")" + auth + R"(","channel":"private-7-42"},"event":"pusher:subscribe"})";
  }

  // Members are destroyed in reverse order, so the manager goes before the recording clock it was
  // built over; keep this order.
  std::unique_ptr<fakes::PusherServer> pusher_;
  std::unique_ptr<RecordingClock> recording_;
  std::optional<SharedRef<NotificationManager>> manager_;
};

constexpr const char* kPingFrame = R"({"event":"pusher:ping","data":"{}"})";
constexpr const char* kPongFrame = R"({"event":"pusher:pong","data":"{}"})";

TEST_F(Channel, ConnectsSubscribesCatchesUpAndNotifies) {
  inbox_by_look({
      // The first catch-up: recorded as seen, not notified.
      R"([{"source":"meeting_prep","source_id":15,"message":"old","unread":true}])",
      // The look that follows the announcement of 16.
      R"([{"source":"meeting_prep","source_id":"16","message":"# Prep for Q3 review\n\n*Key points*: budget"}])",
      // The catch-up after the reconnection.
      R"([{"source":"meeting_prep","source_id":15,"message":"seen at the first catch-up","unread":true},
          {"source":"meeting_prep","source_id":16,"message":"announced","unread":true},
          {"source":"meeting_prep","source_id":17,"message":"read already","unread":false},
          {"source":"meeting_prep","source_id":18,"message":"new while away","unread":true},
          {"source":"meeting_prep","source_id":18,"message":"new while away","unread":true}])",
  });
  sync_meeting_notifications(*app_, *manager_);
  ASSERT_TRUE(pusher_->wait_for_connections(1));
  EXPECT_EQ(pusher_->targets()[0], std::string("/app/") + kKey + "?protocol=7&client=morva-desktop&version=0.2.1");
  ASSERT_TRUE(wait_for_text(kPingFrame, 1)) << "the first ping goes out at once";
  ASSERT_TRUE(wait_for_text(subscribe_frame(1), 1));
  auto auth = requests_to("/pusher/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].body, R"({"channelName":"private-7-42","socketId":"1.4242"})");
  EXPECT_EQ(auth[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(auth[0].headers_named("Content-Type"), std::vector<std::string>{"application/json"});
  // The first catch-up only records what the inbox holds.
  ASSERT_TRUE(fake_->wait_for_requests(3));
  eventually([&] { return !(requests_to("/user-inbox-messages").empty()); });
  ASSERT_EQ(requests_to("/user-inbox-messages").size(), 1u);

  // An announcement (its id as a decimal text) gives one cleaned notification.
  pusher_->send_event("inbox-message-ready", R"({"source":"meeting_prep","sourceId":"16"})");
  ASSERT_TRUE(wait_for_notifications(1));
  EXPECT_EQ(platform_->notifications()[0].title, "Meeting prep ready");
  EXPECT_EQ(platform_->notifications()[0].body, "Prep for Q3 review Key points: budget");
  EXPECT_EQ(requests_to("/user-inbox-messages")[1].query, "limit=20");

  // Both kinds of ping are answered, each in its own way.
  pusher_->send_text(kPingFrame);
  ASSERT_TRUE(wait_for_text(kPongFrame, 1));
  pusher_->send_ping("hb-1");
  ASSERT_TRUE(pusher_->wait_for_pongs(1));
  EXPECT_EQ(pusher_->pongs()[0], "hb-1");
  // Other sources, a source differing in case, a missing id and non-JSON text are ignored.
  pusher_->send_event("inbox-message-ready", R"({"source":"Meeting_Prep","sourceId":16})");
  pusher_->send_event("inbox-message-ready", R"({"source":"meeting_prep"})");
  pusher_->send_text("not json");
  pusher_->send_text("[1,2]");
  pusher_->send_text(kPingFrame);
  ASSERT_TRUE(wait_for_text(kPongFrame, 1));
  EXPECT_EQ(platform_->notifications().size(), 1u);

  // A dropped connection reconnects after 1 s; that catch-up notifies the unread, unseen item.
  pusher_->drop();
  eventually([&] { return !(recording_->backoffs().empty()); });
  // The wait is recorded before the sleep starts, so seeing it is not enough: time advanced before
  // the sleeper is registered would not count towards its second.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(1s);
  ASSERT_TRUE(pusher_->wait_for_connections(2));
  // Of the five rows in the third look, 15 was seen at the first catch-up, 16 was announced, 17 is
  // read, and 18 is listed twice but notified once. Row 16 is a number here and was a text before,
  // so both forms must count as the same id.
  ASSERT_TRUE(wait_for_notifications(2));
  EXPECT_EQ(platform_->notifications()[1].body, "new while away");
  ASSERT_TRUE(wait_for_text(kPingFrame, 2));
  EXPECT_EQ(platform_->notifications().size(), 2u);
}

TEST_F(Channel, FailuresBackOffAndAClosedSessionWaitsOneSecond) {
  fake_->on("GET", "/auth/me", FakeResponse::json(500, "{}"));
  sync_meeting_notifications(*app_, *manager_);
  // Seven failed sessions: each waits its back-off before the next one starts.
  for (std::size_t n = 1; n <= 7; ++n) {
    // The same line is logged by each failed session, so the nth failure is recognised by n copies
    // of it.
    ASSERT_TRUE(wait_for_log("meeting-notifications: session error: /auth/me returned 500", long(n)));
    eventually([&] { return !(recording_->backoffs().size() < n); });
    ASSERT_EQ(recording_->backoffs().size(), n);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    // The answer is changed while the seventh session's wait is still pending, so the eighth
    // session is the first to get through.
    if (n == 7) fake_->on("GET", "/auth/me", FakeResponse::json(200, R"({"org_id":"7","id":42})"));
    clock_->advance(recording_->backoffs().back());
  }
  using S = std::chrono::seconds;
  // The wait doubles from 1 s and is capped at 30 s: after 16 the next would be 32, which becomes
  // 30 and stays there.
  std::vector<Clock::Duration> expected = {S(1), S(2), S(4), S(8), S(16), S(30), S(30)};
  EXPECT_EQ(recording_->backoffs(), expected);

  // A session closed by the server: 1 s, then a failure right after waits 2 s.
  ASSERT_TRUE(pusher_->wait_for_connections(1));
  ASSERT_TRUE(wait_for_text(subscribe_frame(1)));
  // Set before the close, so that the session after it is sure to fail; a null org_id is reported
  // as a missing one.
  fake_->on("GET", "/auth/me", FakeResponse::json(200, R"({"org_id":null,"id":1})"));
  pusher_->close(1000, "bye");
  eventually([&] { return !(recording_->backoffs().size() < 8); });
  ASSERT_EQ(recording_->backoffs().size(), 8u);
  // The earlier failures had reached 30 s, so 1 s here shows that an ordinary close starts the
  // series again. That wait counts as its first step, which is why the failure that follows waits
  // 2 s.
  EXPECT_EQ(recording_->backoffs().back(), Clock::Duration(S(1)));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(1s);
  ASSERT_TRUE(wait_for_log("meeting-notifications: session error: missing org_id"));
  eventually([&] { return !(recording_->backoffs().size() < 9); });
  EXPECT_EQ(recording_->backoffs().back(), Clock::Duration(S(2)));
}

TEST_F(Channel, ACloseCodeThatForbidsReconnectingBacksOff) {
  fake_->on("GET", "/auth/me", FakeResponse::json(200, R"({"org_id":7,"id":42})"));
  sync_meeting_notifications(*app_, *manager_);
  ASSERT_TRUE(wait_for_text(subscribe_frame(1)));
  // Unlike the close with code 1000, this one is logged as a session error and does not reset the
  // back-off: the second session also subscribed before it ended, yet its wait is 2 s and not 1 s.
  pusher_->close(4001, "Application disabled");
  ASSERT_TRUE(wait_for_log("meeting-notifications: session error: close 4001: Application disabled"));
  eventually([&] { return !(recording_->backoffs().empty()); });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(1s);
  ASSERT_TRUE(pusher_->wait_for_connections(2));
  ASSERT_TRUE(wait_for_text(subscribe_frame(2)));
  pusher_->close(4001, "Application disabled");
  ASSERT_TRUE(wait_for_log("meeting-notifications: session error: close 4001: Application disabled", 2));
  eventually([&] { return !(recording_->backoffs().size() < 2); });
  std::vector<Clock::Duration> expected = {std::chrono::seconds(1), std::chrono::seconds(2)};
  EXPECT_EQ(recording_->backoffs(), expected);
}

// A peer that sends a close frame and keeps the link open: the session ends at the frame,
// with no close frame in answer, and the next one starts after the 1 s wait.
TEST_F(Channel, ACloseFrameEndsTheSessionAtOnceAlsoWhenThePeerKeepsTheLink) {
  sync_meeting_notifications(*app_, *manager_);
  ASSERT_TRUE(wait_for_text(subscribe_frame(1)));
  // Sends the frame alone, whereas close() in the tests above also ends the link; here the client
  // has to be the one that drops it.
  pusher_->send_close_frame(1000, "bye");
  ASSERT_TRUE(pusher_->wait_for_end(1)) << "the link was left open";
  eventually([&] { return !(recording_->backoffs().empty()); });
  ASSERT_EQ(recording_->backoffs(), std::vector<Clock::Duration>{std::chrono::seconds(1)});
  EXPECT_EQ(pusher_->client_close_frames(), 0);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // The sleeper is in place and the clock has not moved, so a second connection at this point
  // would mean that the wait was skipped.
  EXPECT_EQ(pusher_->connections(), 1);
  clock_->advance(1s);
  ASSERT_TRUE(pusher_->wait_for_connections(2));
  ASSERT_TRUE(wait_for_text(subscribe_frame(2), 2));
}

TEST_F(Channel, ARefusedSubscriptionIsLoggedAndTheSessionGoesOn) {
  // Has the right key but a signature that does not fit the socket and channel, so the refusal
  // comes from the push server and not from the HTTP service.
  fake_->on("POST", "/pusher/auth", FakeResponse::json(200, R"({"auth":"5f2b9c0e7a4d1e83b6c2:00ff"})"));
  sync_meeting_notifications(*app_, *manager_);
  ASSERT_TRUE(pusher_->wait_for_connections(1));
  // The log carries the server's frame unchanged. Its data field is JSON text inside JSON, hence
  // the escaped quotes.
  std::string refused =
      R"({"channel":"private-7-42","data":"{\"type\":\"AuthError\",\"error\":\"The connection is unauthorized.\",)"
      R"(\"status\":401}","event":"pusher:subscription_error"})";
  ASSERT_TRUE(wait_for_log("meeting-notifications: subscription error: " + refused));
  // Still connected: a ping of the server is answered on the same link.
  pusher_->send_text(kPingFrame);
  ASSERT_TRUE(wait_for_text(kPongFrame, 1));
  EXPECT_EQ(pusher_->connections(), 1);
  EXPECT_TRUE(recording_->backoffs().empty());
}

// Without the test CA the server's certificate is untrusted, and the log says so, in the
// words the HTTP client uses, rather than "certificate verify failed".
TEST_F(Channel, AnUntrustedCertificateIsNamedByItsCause) {
  // Same server and key as the fixture's manager, but no CA file, so the missing trust is the one
  // difference.
  ChannelOptions untrusting{pusher_->endpoint(), kKey, {std::nullopt, false}};
  auto manager = make_shared_ref<NotificationManager>(untrusting, *recording_, services_->cloud);
  sync_meeting_notifications(*app_, manager);
  const std::string prefix = "meeting-notifications: session error: connect: SSL certificate problem: ";
  // The cause after the prefix is not compared, just required to be there: the line must be longer
  // than the prefix itself.
  bool named = eventually([&] {
    for (const auto& line : log_lines())
      if (line.starts_with(prefix) && line.size() > prefix.size()) return true;
    return false;
  });
  // Stopped before the assertion, because a failed ASSERT returns at once and would leave this
  // local manager's task running.
  stop_notification_task(*manager);
  ASSERT_TRUE(named);
  // The client gives up during the TLS handshake, so the server counts no connection.
  EXPECT_EQ(pusher_->connections(), 0);
}

// A certificate the channel refuses is named by its fault, in the words the HTTP client
// (curl) uses for the same certificate.
struct CertificateCase {
  std::string name;
  fakes::ServerCertificate certificate;
  // The channel's log must have exactly this text after "connect: ", while the HTTP client's error
  // just has to contain it.
  std::string logged;
};

class ChannelCertificate : public Channel, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(ChannelCertificate, IsNamedByItsFault) {
  const auto& c = GetParam();
  // A second CA and server are made for the case. The CA is given to the channel as trusted, so
  // the certificate's own fault is the one reason left to refuse it.
  auto pki = fakes::make_test_pki("vorn test CA", c.certificate);
  ASSERT_TRUE(pki) << pki.error();
  auto server = fakes::PusherServer::start({pki->server, kKey, kSecret});
  ASSERT_TRUE(server) << server.error();
  std::filesystem::path ca = dir_ / "other-ca.pem";
  std::ofstream(ca) << pki->ca_certificate_pem;
  ChannelOptions options{(*server)->endpoint(), kKey, {ca.string(), false}};
  auto manager = make_shared_ref<NotificationManager>(options, *recording_, services_->cloud);
  sync_meeting_notifications(*app_, manager);
  bool logged = wait_for_log("meeting-notifications: session error: connect: " + c.logged);
  stop_notification_task(*manager);
  (*server)->stop();
  EXPECT_TRUE(logged) << ::testing::PrintToString(log_lines());

  // The HTTP client's words for the same certificate.
  fakes::FakeService::Options https;
  // The same certificate is now served over HTTPS and the same CA file is given to the HTTP
  // client, so any difference in wording comes from the clients and not from the set-up.
  https.tls = pki->server;
  auto service = fakes::FakeService::start(https);
  ASSERT_TRUE(service) << service.error();
  net::ClientConfig config;
  config.extra_ca_file = ca.string();
  net::HttpClient client(config, *clock_);
  net::Request request;
  request.url = (*service)->base_url() + "/";
  auto answer = fakes::await(*runtime_, client.send(std::move(request)));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find(c.logged), std::string::npos) << answer.error();
}

// Each certificate has a single fault: the first names the right address but is out of date, the
// second is in date but names another host. The last argument turns the case names into test
// names.
INSTANTIATE_TEST_SUITE_P(
    Faults, ChannelCertificate,
    ::testing::Values(
        CertificateCase{"expired", {"IP:127.0.0.1", true}, "SSL certificate problem: certificate has expired"},
        CertificateCase{"wrong_host",
                        {"DNS:elsewhere.example", false},
                        "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Channel, ARejectedSessionClearsTheTokenAndStops) {
  // A 401 is final, unlike the 500 in the back-off test: the session is not tried again, the
  // stored token goes and the task ends itself.
  fake_->on("GET", "/auth/me", FakeResponse::json(401, "{}"));
  sync_meeting_notifications(*app_, *manager_);
  ASSERT_TRUE(wait_for_log("meeting-notifications: session invalid; clearing token and stopping orchestrator"));
  // The line is logged before the task has left its slot, so the slot is given time to empty
  // before it is checked.
  eventually([&] { return !((*manager_)->slot().occupied()); });
  EXPECT_FALSE((*manager_)->slot().occupied());
  EXPECT_EQ(service_->load_session_token(), std::nullopt);
  EXPECT_TRUE(recording_->backoffs().empty());
  // Without a token a later sync leaves the channel off.
  sync_meeting_notifications(*app_, *manager_);
  EXPECT_FALSE((*manager_)->slot().occupied());
}

TEST_F(Channel, TheSettingAndTheTokenSwitchTheTask) {
  // The setting turns the channel off just when it is the boolean false; the text "false" is not
  // one.
  set_setting("meetingNotificationsEnabled", "false");  // a text: still on
  sync_meeting_notifications(*app_, *manager_);
  EXPECT_TRUE((*manager_)->slot().occupied());
  ASSERT_TRUE(pusher_->wait_for_connections(1));
  sync_meeting_notifications(*app_, *manager_);  // changes nothing
  set_setting("meetingNotificationsEnabled", false);
  sync_meeting_notifications(*app_, *manager_);
  EXPECT_FALSE((*manager_)->slot().occupied());
  set_setting("meetingNotificationsEnabled", true);
  ASSERT_TRUE(service_->store_session_token(""));  // an empty token counts as one
  sync_meeting_notifications(*app_, *manager_);
  EXPECT_TRUE((*manager_)->slot().occupied());
  ASSERT_TRUE(pusher_->wait_for_connections(2));
  // Two in all: one from the first start and one after switching back on. The repeated sync in
  // between found the task running and added none.
  EXPECT_EQ(pusher_->connections(), 2);
  ASSERT_TRUE(service_->clear_session_token());
  sync_meeting_notifications(*app_, *manager_);
  EXPECT_FALSE((*manager_)->slot().occupied());
}

}  // namespace
}  // namespace vorn::meeting_notifications
