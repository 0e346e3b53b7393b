// The addresses the client builds from what the page sends.
#include <gtest/gtest.h>

#include "src/cloud/api_request.h"
#include "src/cloud/sign_in.h"
#include "src/cloud/transfers.h"

namespace vorn::cloud {
namespace {

// Has no slash at its end. The expected addresses below are this base followed by a path that
// brings its own leading slash.
const std::string kBase = "https://api.example.com";

struct PathCase {
  // Becomes the end of the test's name through the lambda that closes the instantiation. It must
  // therefore be unique in the table and hold only letters, digits and underscores, as GoogleTest
  // requires. The other case tables here with a name field do the same.
  const char* name;
  std::string path;
  std::string result;  // the address, or the start of the refusal
  bool ok;
};

class ApiPaths : public ::testing::TestWithParam<PathCase> {};

// An accepted path is compared as a whole address, while a refusal is compared only by its start.
// A row can thus stop after the quoted path, as dot_host does, or go on into the reason, as
// at_sign does.
TEST_P(ApiPaths, KeepTheServiceHost) {
  const PathCase& c = GetParam();
  auto url = api_url(kBase, c.path);
  if (c.ok) {
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.result);
  } else {
    ASSERT_FALSE(url) << *url;
    EXPECT_TRUE(url.error().starts_with(c.result)) << url.error();
  }
}

// The refused paths are those that could move the request to another host or break its line. Put
// straight behind the base, "@evil.example/x" would turn api.example.com into user info and make
// evil.example the host; ".evil.example/x" would lengthen the host name, and ":8443/x" would name
// a port. Dot segments are resolved instead of refused: in "/a/../../b" the first ".." removes
// "a", the second finds nothing left to remove, and "/b" remains. Refusals quote the path escaped,
// so CR and LF show as \r and \n and a backslash is doubled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiPaths,
    ::testing::Values(PathCase{"plain", "/meetings", kBase + "/meetings", true},
                      PathCase{"query_kept", "/meetings?limit=5&q=a b", kBase + "/meetings?limit=5&q=a%20b", true},
                      PathCase{"root", "/", kBase + "/", true},
                      PathCase{"dots_stay_on_host", "/a/../../b", kBase + "/b", true},
                      PathCase{"at_sign", "@evil.example/x", "refusing API path \"@evil.example/x\": it must start",
                               false},
                      PathCase{"dot_host", ".evil.example/x", "refusing API path \".evil.example/x\"", false},
                      PathCase{"colon_port", ":8443/x", "refusing API path \":8443/x\"", false},
                      PathCase{"double_slash", "//evil.example/x", "refusing API path \"//evil.example/x\"", false},
                      PathCase{"backslash", "/\\evil.example/x", "refusing API path \"/\\\\evil.example/x\"", false},
                      PathCase{"cr", "/x\r\nHost: evil", "refusing API path \"/x\\r\\nHost: evil\"", false},
                      PathCase{"lf", "/x\nA", "refusing API path \"/x\\nA\"", false},
                      PathCase{"empty", "", "refusing API path \"\": it must start with a single \"/\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiPaths, ABaseWithAPortKeepsIt) {
  EXPECT_EQ(api_url("http://127.0.0.1:8080", "/x?y"), "http://127.0.0.1:8080/x?y");
  auto refused = api_url("http://127.0.0.1:8080", "@127.0.0.1:9/x");
  ASSERT_FALSE(refused);
}

struct AudioCase {
  const char* name;
  std::string meeting;
  // No value asks for the note's own audio, and the address ends at "/audio". An empty string is
  // an id like any other and is refused, as empty_transcript shows.
  std::optional<std::string> transcript;
  std::string result;
  bool ok;
};

class AudioAddresses : public ::testing::TestWithParam<AudioCase> {};

// Refusals are compared in full here. They repeat the id as it came, without quotes or the
// escaping used for API paths.
TEST_P(AudioAddresses, AreBuiltFromCheckedIds) {
  const AudioCase& c = GetParam();
  auto url = meeting_audio_url(kBase, c.meeting, c.transcript);
  if (c.ok) {
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.result);
  } else {
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(url.error(), c.result);
  }
}

// A meeting id is one or more ASCII digits and is kept as text, so "007" keeps its zeros, and a
// digit from another script is refused. The transcript rows accept letters, digits and a hyphen,
// and refuse an underscore, a dot, a slash and an empty id.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioAddresses,
    ::testing::Values(AudioCase{"note", "42", std::nullopt, kBase + "/meeting-notes/42/audio", true},
                      AudioCase{"leading_zeros", "007", std::nullopt, kBase + "/meeting-notes/007/audio", true},
                      AudioCase{"transcript", "42", "Ab-9", kBase + "/meeting-notes/42/audio/Ab-9", true},
                      AudioCase{"empty_meeting", "", std::nullopt, "invalid meeting id: ", false},
                      AudioCase{"minus", "-1", std::nullopt, "invalid meeting id: -1", false},
                      AudioCase{"space", "4 2", std::nullopt, "invalid meeting id: 4 2", false},
                      AudioCase{"letter", "4a", std::nullopt, "invalid meeting id: 4a", false},
                      AudioCase{"arabic_indic_digit", "\xD9\xA3", std::nullopt, "invalid meeting id: \xD9\xA3", false},
                      AudioCase{"underscore", "42", "a_b", "invalid transcript id: a_b", false},
                      AudioCase{"dot", "42", "a.b", "invalid transcript id: a.b", false},
                      AudioCase{"slash", "42", "../x", "invalid transcript id: ../x", false},
                      AudioCase{"empty_transcript", "42", "", "invalid transcript id: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignInTexts, RedirectPathBodyAndScheme) {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(sign_in_redirect_path(8080, nonce), "/desktop-auth?callback_port=8080&nonce=" + nonce);
  // The body carries the same redirect path as above, built from its own port argument (5 here,
  // 8080 above). Comparing the whole text fixes the order of the keys as well.
  EXPECT_EQ(prepare_state_body(5, nonce),
            "{\"integration\":\"google-signin\",\"newUserSignupIntent\":\"personal_unless_domain_autojoin\","
            "\"redirect\":\"/desktop-auth?callback_port=5&nonce=" +
                nonce + "\",\"scopes\":[\"calendar-readonly\"]}");
  // The scheme is accepted in upper case too. The refusals below name just the scheme and leave
  // out the rest of the address.
  EXPECT_TRUE(check_auth_url_scheme(*net::parse_url("HTTPS://accounts.example/x")));
  auto http = check_auth_url_scheme(*net::parse_url("http://accounts.example/x"));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), "refusing to open auth URL with scheme http");
  EXPECT_EQ(check_auth_url_scheme(*net::parse_url("javascript:alert(1)")).error(),
            "refusing to open auth URL with scheme javascript");
}

// An unset field is written as null instead of being left out, so the reader finds the same three
// keys in the same order each time. A failure leaves success at null, not false.
TEST(SignInTexts, ResultRecordsWriteEveryKey) {
  EXPECT_EQ(json::to_compact(to_json(OAuthResult{})), R"({"success":null,"sessionToken":null,"error":null})");
  EXPECT_EQ(json::to_compact(to_json(OAuthResult::failure("Sign-in canceled"))),
            R"({"success":null,"sessionToken":null,"error":"Sign-in canceled"})");
  EXPECT_EQ(json::to_compact(to_json(OAuthResult{true, "tok", std::nullopt})),
            R"({"success":true,"sessionToken":"tok","error":null})");
  // Pins the length of the timeout text without repeating its words.
  EXPECT_EQ(kSignInTimedOut.size(), 38u);
}

struct CookieCase {
  const char* name;
  std::vector<std::string> values;
  // No value means that no usable session cookie was found. An empty string means that the last
  // one had an empty value, which still wins over an earlier full one.
  std::optional<std::string> token;
};

class SessionCookies : public ::testing::TestWithParam<CookieCase> {};

TEST_P(SessionCookies, TheLastSessionTokenCookieWins) {
  EXPECT_EQ(session_token_from_cookies(GetParam().values), GetParam().token);
}

// The value runs from "session_token=" to the first semicolon or the end. The name must match in
// case and stand at the very start, so a leading space rules a cookie out. A value with non-ASCII
// bytes is passed over and the earlier "good" stays, while a tab is kept. The literal "b\xC3\xA4"
// is split before "d" because a hex escape takes every hex digit that follows, and "d" is one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionCookies,
    ::testing::Values(CookieCase{"second_and_fourth",
                                 {"a=1", "session_token=two; Path=/", "b=2", "session_token=four; HttpOnly"},
                                 "four"},
                      CookieCase{"last_empty", {"session_token=full", "session_token=; Max-Age=0"}, ""},
                      CookieCase{"none", {"a=1", "b=2"}, std::nullopt},
                      CookieCase{"no_semicolon", {"session_token=abc"}, "abc"},
                      CookieCase{"other_case", {"Session_Token=x"}, std::nullopt},
                      CookieCase{"leading_space", {" session_token=x"}, std::nullopt},
                      CookieCase{"non_ascii_value_skipped",
                                 {"session_token=good",
                                  "session_token=b\xC3\xA4"
                                  "d"},
                                 "good"},
                      CookieCase{"tab_allowed", {"session_token=t\tx; a"}, "t\tx"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::cloud
