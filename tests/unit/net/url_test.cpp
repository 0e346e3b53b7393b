/*
 * Checks parse_url and parse_form_urlencoded on fixed strings, comparing exact results and error
 * texts, so rewording an error breaks the table too. Each table row runs through one parameterised
 * test, which takes the success or the failure branch. The plain tests after it look at parts of a
 * parsed URL, the loopback check, request targets joined to an origin, and form pairs. No state
 * passes between the tests.
 */
#include "src/net/url.h"

#include <gtest/gtest.h>

namespace vorn::net {
namespace {

struct ParseCase {
  const char* input;
  const char* expected;  // the serialisation, or the failure text
  // Rows that expect a URL leave this out; a row whose expected text is an error must say false.
  bool ok = true;
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, SerialisesOrFails) {
  const ParseCase& c = GetParam();
  auto url = parse_url(c.input);
  if (c.ok) {
    // An ASSERT, because the next line dereferences the result, which holds a URL only on success.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->serialize(), c.expected);
  } else {
    ASSERT_FALSE(url) << url->serialize();
    EXPECT_EQ(url.error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        ParseCase{"HTTPS://Example.COM:443/a/../b/./c?x=1#f", "https://example.com/b/c?x=1#f"},
        ParseCase{"https://example.com", "https://example.com/"},
        ParseCase{"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        ParseCase{"https:example.com/x", "https://example.com/x"},
        ParseCase{"  https://example.com/\t\nx  ", "https://example.com/x"},
        ParseCase{"http://example.com:8080/", "http://example.com:8080/"},
        ParseCase{"http://example.com:080/", "http://example.com/"},
        ParseCase{"https://h/a b\"<>`{}", "https://h/a%20b%22%3C%3E%60%7B%7D"},
        ParseCase{"https://h/%2e%2E/x/%2e", "https://h/x/"}, ParseCase{"https://h/p?a b'<", "https://h/p?a%20b%27%3C"},
        ParseCase{"https://h/\xC3\xBC", "https://h/%C3%BC"},
        ParseCase{"https://user:pa ss@h/", "https://user:pa%20ss@h/"}, ParseCase{"http://0x7f.1/", "http://127.0.0.1/"},
        ParseCase{"http://2130706433/", "http://127.0.0.1/"}, ParseCase{"http://[0:0::1]:9/", "http://[::1]:9/"},
        ParseCase{"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        ParseCase{"javascript:alert(1)", "javascript:alert(1)"},
        ParseCase{"/callback", "relative URL without a base", false},
        ParseCase{"1http://x/", "relative URL without a base", false}, ParseCase{"https://", "empty host", false},
        ParseCase{"https://:443/", "empty host", false},
        ParseCase{"https://example.com:99999/", "invalid port number", false},
        ParseCase{"https://example.com:8x/", "invalid port number", false},
        ParseCase{"https://exa mple.com/", "invalid domain character", false},
        ParseCase{"https://exa%7Cmple.com/", "invalid domain character", false},
        ParseCase{"https://b\xC3\xBC.example/", "invalid international domain name", false},
        ParseCase{"http://256.0.0.1/", "invalid IPv4 address", false},
        ParseCase{"http://[::1/", "invalid IPv6 address", false},
        ParseCase{"http://[:::1]/", "invalid IPv6 address", false}));

TEST(Url, PartsAndLoopback) {
  auto url = parse_url("https://API.example.com:8443/v1/x?y=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "api.example.com");
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path, "/v1/x");
  EXPECT_EQ(url->query, "y=1");
  EXPECT_FALSE(url->host_is_loopback());
  EXPECT_EQ(parse_url("https://h/")->port_or_default(), 443);
  for (const char* loopback : {"http://127.0.0.1:5/", "http://127.1.2.3/", "http://[::1]/", "http://LOCALHOST/"}) {
    EXPECT_TRUE(parse_url(loopback)->host_is_loopback()) << loopback;
  }
  // A host that only starts like a loopback address is not one.
  EXPECT_FALSE(parse_url("http://127.0.0.1.evil.example/")->host_is_loopback());
}

TEST(Url, AppendedTargetsThatLeaveThePath) {
  // The callback server appends the request target to its own origin: absolute forms and
  // authority tricks never come out as "/callback" on the loopback host.
  auto absolute = parse_url("http://127.0.0.1http://127.0.0.1:5/callback");
  ASSERT_TRUE(absolute);
  EXPECT_NE(absolute->path, "/callback");
  auto dotted = parse_url("http://127.0.0.1/x/../callback");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->path, "/callback");
  auto escaped = parse_url("http://127.0.0.1/%63allback");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->path, "/%63allback");  // escapes are left as written
}

TEST(FormUrlencoded, DecodesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded("token=a%20b+c&nonce=x"), (Pairs{{"token", "a b c"}, {"nonce", "x"}}));
  // Empty pieces between ampersands give no pair, but a piece with only a name or only a value
  // does.
  EXPECT_EQ(parse_form_urlencoded("&&a&b=&=c"), (Pairs{{"a", ""}, {"b", ""}, {"", "c"}}));
  // Neither escape has two hex digits, so both stay as written.
  EXPECT_EQ(parse_form_urlencoded("a=%zz%4"), (Pairs{{"a", "%zz%4"}}));
  EXPECT_EQ(parse_form_urlencoded("a=x=y"), (Pairs{{"a", "x=y"}}));
  // The lone byte FF is not valid UTF-8 and becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(parse_form_urlencoded("a=%FF"), (Pairs{{"a", "\xEF\xBF\xBD"}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

}  // namespace
}  // namespace vorn::net
