// The whole desktop sign-in against the fake service, with the test as the browser: the
// preparation, the browser opened, the loopback callback answered byte for byte, the token
// exchange, the stored session and the one "oauth-result".
#include "src/cloud/sign_in.h"
#include "src/cloud/signin_callback.h"
#include "tests/integration/cloud_fixture.h"

namespace vorn::cloud {
namespace {

// A sign-in has two halves. The command binds a loopback listener, posts its port and nonce to
// /oauth2/prepare-state, opens the returned page and replies; a background task then waits for the
// callback, exchanges its token at /auth/check, stores the session cookie and sends one event.
// Failures up to the opening of the browser come back from the command, later ones arrive as
// events. Tests therefore call sign_in first, read the port and nonce with announced(), play the
// browser with raw_exchange, and wait for the event before they look at the store.
const char* kSignInPage = "https://accounts.example.test/o/oauth2/auth?client=desk&state=s1";

class SignInTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The extra field "other" has to be ignored; only redirectUrl is needed.
    fake->on("POST", "/oauth2/prepare-state",
             FakeResponse::json(200, R"({"redirectUrl":")" + std::string(kSignInPage) + R"(","other":1})"));
    FakeResponse checked = FakeResponse::json(200, R"({"ok":true})");
    // Two cookies carry the session name, with others around them. The last one wins, so a
    // successful run stores "fourth".
    checked.headers = {{"Set-Cookie", "theme=dark; Path=/"},
                       {"Set-Cookie", "session_token=second; Path=/"},
                       {"Set-Cookie", "lang=en"},
                       {"Set-Cookie", "session_token=fourth; HttpOnly; Secure"}};
    fake->on("GET", "/auth/check", checked);
  }

  // Returns once the browser has been opened, or on an earlier failure. The listener may still be
  // waiting after that, so a success here says nothing about the outcome of the sign-in.
  Result<OAuthResult> sign_in() { return run(google_sign_in(*service, opener, events.sink())); }

  // The port and nonce the last preparation request announced.
  struct Announced {
    uint16_t port = 0;
    std::string nonce;
    std::string body;
  };
  // Later requests overwrite earlier ones, so after a second sign-in this gives the newest
  // attempt. Without any preparation the port stays 0.
  Announced announced() {
    Announced out;
    for (const auto& request : fake->requests()) {
      if (request.path != "/oauth2/prepare-state") continue;
      out.body = request.body;
      auto redirect = json::parse_strict(request.body).value().at("redirect").get<std::string>();
      // The pairs are read by position: the port has to come first in the redirect's query and the
      // nonce second.
      auto pairs = net::parse_form_urlencoded(redirect.substr(redirect.find('?') + 1));
      out.port = static_cast<uint16_t>(std::stoi(pairs.at(0).second));
      out.nonce = pairs.at(1).second;
    }
    return out;
  }

  // The token goes into the query as it stands, so a caller has to percent-encode it where needed.
  static std::string callback_request(uint16_t port, const std::string& token, const std::string& nonce) {
    return "GET /callback?token=" + token + "&nonce=" + nonce + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: text/html\r\n\r\n";
  }

  std::vector<RecordedRequest> requests_to(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& request : fake->requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }

  // Gives an empty text when no event has come, so a comparison fails cleanly instead of reading
  // the back of an empty list.
  std::string last_payload() {
    auto all = events.events();
    return all.empty() ? "" : all.back().first + " " + json::to_compact(all.back().second);
  }

  RecordingOpener opener;
  // The background task reports through a sink that points at this log. TearDown cancels the
  // attempt and stops the runtime before the log is destroyed.
  EventLog events;
};

TEST_F(SignInTest, TheWholeRunByteForByte) {
  auto reply = sign_in();
  ASSERT_TRUE(reply) << reply.error();
  // Three nulls mean the attempt is under way: neither success nor failure is known yet.
  EXPECT_EQ(json::to_compact(to_json(*reply)), R"({"success":null,"sessionToken":null,"error":null})");

  // The preparation carries the listener's real port and this attempt's nonce.
  Announced a = announced();
  ASSERT_NE(a.port, 0);
  // 32 lower-case hex digits, which is 16 bytes written out.
  EXPECT_EQ(a.nonce.size(), 32u);
  EXPECT_EQ(a.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.body, prepare_state_body(a.port, a.nonce));
  auto prepare = requests_to("/oauth2/prepare-state").at(0);
  EXPECT_EQ(prepare.header("Content-Type"), "application/json");
  // Counting catches a header sent twice, which looking up a single value could miss.
  EXPECT_EQ(prepare.headers_named("Content-Type").size(), 1u);
  // No such header at all, not even the empty "Bearer " that an audio request sends without a
  // token.
  EXPECT_FALSE(prepare.header("Authorization"));
  EXPECT_EQ(opener.urls(), std::vector<std::string>{kSignInPage});
  EXPECT_TRUE(events.events().empty());

  // The browser asks for its icon first, then follows the redirect.
  auto icon = fakes::raw_exchange(a.port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(icon) << icon.error();
  // A request for another path gets a 404 and does not use up the attempt: the callback below goes
  // to the same port.
  EXPECT_EQ(*icon, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // The token is sent encoded. %2D is a hyphen, so the exchange has to carry "cb-token".
  auto page = fakes::raw_exchange(a.port, callback_request(a.port, "cb%2Dtoken", a.nonce));
  ASSERT_TRUE(page) << page.error();
  // The size is pinned as a number because the next comparison would still hold if the constant
  // itself were changed.
  EXPECT_EQ(page->size(), 419u);
  EXPECT_EQ(*page, kCallbackSuccessAnswer);

  ASSERT_TRUE(events.wait_for(1));
  // The reported token is the one from the last session cookie, not the callback's token, which
  // only serves for the exchange.
  EXPECT_EQ(last_payload(), R"(oauth-result {"success":true,"sessionToken":"fourth","error":null})");
  auto check = requests_to("/auth/check").at(0);
  EXPECT_EQ(check.method, "GET");
  EXPECT_EQ(check.header("Authorization"), "Bearer cb-token");
  EXPECT_EQ(check.header("Content-Type"), "application/json");
  EXPECT_EQ(check.header("User-Agent"), "MorvaDesktop/0.2.1");
  // Read without waiting: the session has to be stored before the event goes out, so that whoever
  // hears the event can use it.
  EXPECT_EQ(service->load_session_token(), "fourth");
  EXPECT_NE(session_file_text().find("\"fourth\""), std::string::npos);
  // Only the owner may read or write the file that holds the token.
  EXPECT_EQ(mode_of(folder.path() / "app" / "session.json"), 0600);

  EXPECT_TRUE(port_closes(a.port));
  EXPECT_FALSE(service->sign_in_slot().cancel());  // the slot is empty again
  EXPECT_EQ(events.events().size(), 1u);
}

TEST_F(SignInTest, TheCheckedAddressIsTheOneOpened) {
  fake->on("POST", "/oauth2/prepare-state",
           FakeResponse::json(200, R"({"redirectUrl":"HTTPS://Accounts.Example.TEST:443/a/../auth?q=a b"})"));
  auto reply = sign_in();
  ASSERT_TRUE(reply) << reply.error();
  // The opened address is the normalised one: scheme and host in lower case, the default port 443
  // dropped, /a/../auth reduced to /auth and the space written as %20. What passed the check is
  // thus exactly what the browser gets.
  EXPECT_EQ(opener.urls(), std::vector<std::string>{"https://accounts.example.test/auth?q=a%20b"});
}

struct PrepareCase {
  const char* name;
  FakeResponse answer;
  // Compared as a prefix, so a case may leave out the parser's own detail, as "not_json" does.
  std::string failure;  // the command's failure text; empty when it replies
  std::string reply;    // the reply's error when it replies
};

class SignInPreparation : public SignInTest, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(SignInPreparation, EndsBeforeTheBrowserAndLeavesTheAttemptCurrent) {
  const PrepareCase& c = GetParam();
  fake->on("POST", "/oauth2/prepare-state", c.answer);
  auto reply = sign_in();
  if (c.failure.empty()) {
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->error, c.reply);
  } else {
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.failure)) << reply.error();
  }
  EXPECT_TRUE(opener.urls().empty());
  // The listener is already bound when the preparation is sent, since its port is in the body. A
  // failed preparation therefore has to close it again.
  EXPECT_TRUE(port_closes(announced().port));
  EXPECT_TRUE(events.events().empty());
  // The attempt stayed current without a task: a cancel still reports it.
  cancel_google_sign_in(*service, events.sink());
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(last_payload(), R"(oauth-result {"success":null,"sessionToken":null,"error":"Sign-in canceled"})");
}

// A refused status comes back as a reply with an error, while an unusable answer fails the command
// itself. The 401 carries a valid address to show that the status is looked at first. Only an
// absolute https address is opened, and a repeated field is refused rather than settled by taking
// the first or the last.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInPreparation,
    ::testing::Values(
        PrepareCase{"unauthorized", FakeResponse::json(401, R"({"redirectUrl":"https://x.example/"})"), "",
                    "API returned 401"},
        PrepareCase{"plain_http_page", FakeResponse::json(200, R"({"redirectUrl":"http://accounts.example/x"})"),
                    "refusing to open auth URL with scheme http", ""},
        PrepareCase{"javascript_page", FakeResponse::json(200, R"x({"redirectUrl":"javascript:alert(1)"})x"),
                    "refusing to open auth URL with scheme javascript", ""},
        PrepareCase{"relative_page", FakeResponse::json(200, R"({"redirectUrl":"/login"})"),
                    "relative URL without a base", ""},
        PrepareCase{"missing_url", FakeResponse::json(200, R"({"url":"https://x.example/"})"),
                    "error decoding response body: missing field `redirectUrl`", ""},
        PrepareCase{"number_url", FakeResponse::json(200, R"({"redirectUrl":5})"),
                    "error decoding response body: invalid type: integer `5`, expected a string", ""},
        PrepareCase{
            "repeated_url",
            FakeResponse::json(200, R"({"redirectUrl":"https://a.example/","redirectUrl":"https://b.example/"})"),
            "error decoding response body: duplicate field `redirectUrl`", ""},
        PrepareCase{"not_json", FakeResponse::text(200, "text/html", "<html>"), "error decoding response body: ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, AnOpenerFailureFailsTheCommand) {
  opener.fail_with("no browser here");
  // The preparation has succeeded by now, so the listener is open and has to be closed on this
  // path too.
  auto reply = sign_in();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no browser here");
  EXPECT_TRUE(port_closes(announced().port));
}

TEST_F(SignInTest, ACancelDuringThePreparationEndsTheCommandBeforeTheBrowser) {
  // Cancelling from inside the handler places the cancel exactly between the request and its
  // answer. The address that follows is valid, so only the cancel can keep the browser shut.
  fake->on("POST", "/oauth2/prepare-state", [this](const RecordedRequest&) {
    cancel_google_sign_in(*service, events.sink());
    return FakeResponse::json(200, R"({"redirectUrl":"https://x.example/"})");
  });
  auto reply = sign_in();
  ASSERT_TRUE(reply) << reply.error();
  // The cancel shows up twice, in the command's reply and as the single event.
  EXPECT_EQ(reply->error, "Sign-in canceled");
  EXPECT_TRUE(opener.urls().empty());
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.events().size(), 1u);
}

TEST_F(SignInTest, CancelWhileWaitingStopsTheTaskAndClosesThePort) {
  ASSERT_TRUE(sign_in());
  Announced a = announced();
  // Shows that the port was open before the cancel, so that its closing afterwards means
  // something.
  ASSERT_TRUE(fakes::port_accepts(a.port));
  cancel_google_sign_in(*service, events.sink());
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(last_payload(), R"(oauth-result {"success":null,"sessionToken":null,"error":"Sign-in canceled"})");
  EXPECT_TRUE(port_closes(a.port));
  // Nothing pending any more: a second cancel says nothing.
  cancel_google_sign_in(*service, events.sink());
  // A second event must not come, so this waits a short real time and expects to run out.
  EXPECT_FALSE(events.wait_for(2, 50ms));
  EXPECT_TRUE(requests_to("/auth/check").empty());
}

TEST_F(SignInTest, ASecondSignInReplacesTheFirstWhichReportsNothing) {
  ASSERT_TRUE(sign_in());
  Announced first = announced();
  ASSERT_TRUE(sign_in());
  Announced second = announced();
  // The ports have to differ, or the check that the first one closes could not be told apart from
  // the second listener.
  ASSERT_NE(first.port, second.port);
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_TRUE(port_closes(first.port));

  auto page = fakes::raw_exchange(second.port, callback_request(second.port, "cb2", second.nonce));
  ASSERT_TRUE(page) << page.error();
  ASSERT_TRUE(events.wait_for(1));
  // The replaced attempt stays silent; only the second one reports.
  EXPECT_FALSE(events.wait_for(2, 50ms));
  EXPECT_EQ(last_payload(), R"(oauth-result {"success":true,"sessionToken":"fourth","error":null})");
  EXPECT_EQ(opener.urls().size(), 2u);
}

TEST_F(SignInTest, ACallbackWithAnotherNonceIsRefusedAndTheWaitGoesOn) {
  ASSERT_TRUE(sign_in());
  Announced a = announced();
  // 32 zeros have the right length and alphabet, so the refusal can only come from comparing the
  // value.
  auto refused = fakes::raw_exchange(a.port, callback_request(a.port, "forged", std::string(32, '0')));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, kCallbackRefusalAnswer);
  // A refused callback must not start an exchange, or a token from elsewhere would reach the
  // service.
  EXPECT_TRUE(requests_to("/auth/check").empty());
  auto page = fakes::raw_exchange(a.port, callback_request(a.port, "real", a.nonce));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, kCallbackSuccessAnswer);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(requests_to("/auth/check").at(0).header("Authorization"), "Bearer real");
}

TEST_F(SignInTest, NoCallbackWithinThreeHundredSecondsTimesOut) {
  ASSERT_TRUE(sign_in());
  Announced a = announced();
  // The wait for the callback has to be sleeping on the clock before time moves, or the 299 s
  // would not count.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(299s);
  EXPECT_FALSE(events.wait_for(1, 50ms));
  // 299 + 1 = 300 s, the full wait; one second earlier nothing had been reported.
  clock.advance(1s);
  ASSERT_TRUE(events.wait_for(1));
  // The three escaped bytes are a dash in UTF-8. A raw string would keep the escapes as text, so
  // this literal is an ordinary one.
  EXPECT_EQ(last_payload(),
            "oauth-result {\"success\":null,\"sessionToken\":null,\"error\":\"Sign-in timed out \xE2\x80\x94 please "
            "try again\"}");
  EXPECT_TRUE(port_closes(a.port));
  EXPECT_FALSE(service->load_session_token());
}

struct ExchangeCase {
  const char* name;
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;
};

class SignInExchange : public SignInTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(SignInExchange, FailuresStoreNothing) {
  const ExchangeCase& c = GetParam();
  FakeResponse answer = FakeResponse::json(c.status, "{}");
  // The case's cookies are added to whatever headers the answer already has.
  answer.headers.insert(answer.headers.end(), c.headers.begin(), c.headers.end());
  fake->on("GET", "/auth/check", answer);
  // An earlier session is stored first, to show that a failed exchange neither replaces nor clears
  // it.
  ASSERT_TRUE(service->store_session_token("earlier"));
  ASSERT_TRUE(sign_in());
  Announced a = announced();
  ASSERT_TRUE(fakes::raw_exchange(a.port, callback_request(a.port, "cb", a.nonce)));
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(last_payload(), "oauth-result " + json::to_compact(to_json(OAuthResult::failure(c.error))));
  EXPECT_EQ(service->load_session_token(), "earlier");
}

// The status outranks the cookie: a 401 fails even with a session token. When the last session
// cookie is empty, the earlier "full" is not used instead. The cookie's name is matched with its
// case, so SESSION_TOKEN does not count, and the 204 there fails for the cookie alone, not for its
// status.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInExchange,
    ::testing::Values(ExchangeCase{"unauthorized", 401, {{"Set-Cookie", "session_token=x"}}, "Auth check failed: 401"},
                      ExchangeCase{"no_session_cookie",
                                   200,
                                   {{"Set-Cookie", "a=1"}},
                                   "Auth check failed: the answer carried no session token"},
                      ExchangeCase{"last_session_cookie_empty",
                                   200,
                                   {{"Set-Cookie", "session_token=full"}, {"Set-Cookie", "session_token=; Max-Age=0"}},
                                   "Auth check failed: the answer carried no session token"},
                      ExchangeCase{"only_other_case",
                                   204,
                                   {{"Set-Cookie", "SESSION_TOKEN=x"}},
                                   "Auth check failed: the answer carried no session token"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, APreparationAnswerThatNeverEndsFailsTheCommand) {
  FakeResponse endless;
  // 256 pieces of 64 KiB make exactly 16777216 bytes, so the next piece crosses the limit. Chunked
  // framing announces no length, which leaves counting as the only way to notice.
  endless.pieces = {std::string(64 * 1024, ' ')};
  endless.repeat_pieces = true;
  endless.framing = FakeResponse::Framing::kChunked;
  fake->on("POST", "/oauth2/prepare-state", endless);
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the answer is larger than 16777216 bytes");
  EXPECT_TRUE(opener.urls().empty());
}

// An exchange answer whose head never ends: the attempt still ends (by the request's
// deadline; the stall limit is out of reach here), reports it and leaves the slot.
TEST_F(SignInTest, AnExchangeThatTricklesEndsTheAttemptAtItsDeadline) {
  CloudOptions options = options_for(fake->base_url());
  options.client.stall_timeout = std::chrono::hours(24);
  // Only the service is replaced. The routes from SetUp live in the fake and stay in place.
  rebuild(options);
  FakeResponse trickle;
  trickle.pieces = {"X-Wait: 1\r\n"};
  trickle.repeat_pieces = true;
  trickle.piece_interval = 1ms;
  trickle.pieces_in_head = true;
  fake->on("GET", "/auth/check", trickle);
  ASSERT_TRUE(sign_in());
  Announced a = announced();
  ASSERT_TRUE(fakes::raw_exchange(a.port, callback_request(a.port, "cb", a.nonce)));
  // The preparation is the first request and the exchange the second, so two requests mean the
  // exchange has begun.
  ASSERT_TRUE(fake->wait_for_requests(2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(119s);
  EXPECT_FALSE(events.wait_for(1, 50ms));
  // 119 + 1 = 120 s after the exchange began, well short of the 300 s allowed for the callback, so
  // the request's own deadline is what ends the attempt.
  clock.advance(1s);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(last_payload(),
            R"(oauth-result {"success":null,"sessionToken":null,"error":"request timed out after 120000 ms"})");
  EXPECT_TRUE(port_closes(a.port));
  // The slot is empty again: a cancel finds nothing to end.
  cancel_google_sign_in(*service, events.sink());
  EXPECT_EQ(events.events().size(), 1u);
}

TEST_F(SignInTest, ACancelWhileTheExchangeRunsStoresNothing) {
  FakeResponse slow = FakeResponse::json(200, "{}");
  slow.headers.emplace_back("Set-Cookie", "session_token=late");
  // The handler keeps its own copy of the answer, because the fake that holds it outlives the
  // locals of this test.
  fake->on("GET", "/auth/check", [this, slow](const RecordedRequest&) {
    cancel_google_sign_in(*service, events.sink());
    return slow;
  });
  ASSERT_TRUE(sign_in());
  Announced a = announced();
  ASSERT_TRUE(fakes::raw_exchange(a.port, callback_request(a.port, "cb", a.nonce)));
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(last_payload(), R"(oauth-result {"success":null,"sessionToken":null,"error":"Sign-in canceled"})");
  EXPECT_TRUE(port_closes(a.port));
  // The answer with its valid cookie arrives after the cancel. It must neither send a second event
  // nor, as the next check shows, store "late".
  EXPECT_FALSE(events.wait_for(2, 100ms));
  EXPECT_FALSE(service->load_session_token());
}

}  // namespace
}  // namespace vorn::cloud
