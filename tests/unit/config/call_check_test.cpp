// The check the host runs for every page call, over the decisions the table must give.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/access_table.h"
#include "config/app_context.h"
#include "config/wildcard.h"
#include "tests/unit/config/test_names.h"

namespace vorn {
namespace {

// Builds the application's access table on the first call and keeps it in a function-local static,
// so later calls reuse that one table instead of building a context per case. If the context
// cannot be built, the table stays empty. Cases that expect a grant then fail on their own
// assertions, and no missing context is dereferenced.
const AccessTable& app_table() {
  static const AccessTable table = [] {
    auto context = build_app_context(nullptr);
    return context ? context->authority.access : AccessTable{};
  }();
  return table;
}

// The labels that the sweeps below walk through. A label that is missing here is not swept, so a
// window added to the table must be added here too. The labels "intruder" and "Main" used further
// down are left out because they must not match any grant.
const std::vector<std::string> kAllLabels = {
    "main",           "settings",      "library",        "onboarding",
    "update",         "waveform",      "meeting-prompt", "meeting-switch-prompt",
    "silence-prompt", "meeting-picker"};

// Unchecked and allowed calls both return a permit, so has_value() alone cannot tell them apart.
// The difference lies in the checked flag and in whether the permit carries grants.
enum class Outcome { kUnchecked, kAllowed, kRefused };

struct CallCase {
  std::string window;
  std::string key;
  Outcome outcome;
  // The default lets a case be written with three values, as each() does in page_calls(). Only the
  // remote cases spell out the fourth.
  bool remote = false;
  // googletest finds this by argument-dependent lookup and uses it to print the parameter of a
  // failing case. Without it the report would show the raw bytes of the struct.
  friend void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.key << " from " << c.window << (c.remote ? " (remote page)" : "");
  }
};

class PageCall : public testing::TestWithParam<CallCase> {};

// Runs one row of page_calls() through the table. The label is passed both as the window and as
// the web view, so these rows cannot show which of the two a grant matched. HandmadeTable tells
// them apart.
TEST_P(PageCall, Decision) {
  const CallCase& c = GetParam();
  PageOrigin origin = c.remote ? PageOrigin::remote_at("https://elsewhere.example/page") : PageOrigin::local();
  auto permit = app_table().check_call(c.key, c.window, c.window, origin);
  switch (c.outcome) {
    case Outcome::kUnchecked:
      // The permit is dereferenced below, so this must be an ASSERT. The error() after it is
      // evaluated only when the assertion fails, which is exactly when the permit holds an error.
      ASSERT_TRUE(permit.has_value()) << permit.error();
      EXPECT_FALSE(permit->checked);
      EXPECT_TRUE(permit->grants.empty());
      break;
    case Outcome::kAllowed:
      ASSERT_TRUE(permit.has_value()) << permit.error();
      EXPECT_TRUE(permit->checked);
      EXPECT_FALSE(permit->grants.empty());
      break;
    case Outcome::kRefused:
      ASSERT_FALSE(permit.has_value());
      // Compares the whole text, so the message must repeat the key unchanged. For the key
      // "plugin:store" it is "Command plugin:store not allowed by ACL".
      EXPECT_EQ(permit.error(), "Command " + c.key + " not allowed by ACL");
      break;
  }
}

// Lists the calls and the decision expected for each. googletest evaluates this list while it
// registers the tests, so it must stay plain data. It does not touch app_table(), and no context
// is built before a test runs.
std::vector<CallCase> page_calls() {
  std::vector<CallCase> cases;
  // Adds one local-page case per key. It never sets the remote flag, so the remote cases at the
  // end are pushed by hand.
  auto each = [&](const std::string& window, std::vector<std::string> keys, Outcome outcome) {
    for (auto& key : keys) cases.push_back({window, key, outcome});
  };
  const Outcome A = Outcome::kAllowed, R = Outcome::kRefused, U = Outcome::kUnchecked;
  // What each window's page sends.
  each("main",
       {"plugin:store|load", "plugin:store|get", "plugin:store|set", "plugin:event|listen", "plugin:event|unlisten"},
       A);
  each("onboarding",
       {"plugin:store|load", "plugin:store|get", "plugin:store|set", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:event|emit", "plugin:window|close"},
       A);
  each("settings",
       {"plugin:store|load", "plugin:store|get", "plugin:store|set", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:event|emit", "plugin:window|get_all_windows", "plugin:dialog|open", "plugin:opener|open_url",
        "plugin:notification|is_permission_granted", "plugin:notification|request_permission"},
       A);
  each("library",
       {"plugin:store|load", "plugin:store|get", "plugin:store|set", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:event|emit", "plugin:window|get_all_windows", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize", "plugin:opener|open_url"},
       A);
  each("update",
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|close", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize", "plugin:opener|open_url"},
       A);
  each("waveform",
       {"plugin:store|load", "plugin:store|get", "plugin:store|set", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:event|emit", "plugin:window|set_position", "plugin:window|start_dragging",
        "plugin:window|set_ignore_cursor_events", "plugin:window|close"},
       A);
  for (const char* prompt : {"meeting-prompt", "meeting-switch-prompt", "silence-prompt"}) {
    each(prompt, {"plugin:window|close"}, A);
  }
  // The refusals that matter.
  each("waveform", {"plugin:window|show", "plugin:window|hide", "plugin:window|set_size"}, R);
  // The library window may start a drag but may not place itself, and it gets none of the dialog
  // commands that it asks for here.
  each("library", {"plugin:window|set_position", "plugin:dialog|open", "plugin:dialog|message"}, R);
  // The picker is a known label, yet it is refused even the event and store commands that most
  // other pages use. Being listed in kAllLabels therefore implies no plugin grant.
  each("meeting-picker", {"plugin:event|listen", "plugin:store|load", "plugin:window|close"}, R);
  // The program's own commands from local pages are not checked, whatever the label;
  // whether the name exists is the dispatcher's business.
  each("meeting-picker", {"api_request", "start_recording_window", "no_such_command"}, U);
  // Paired with the remote api_request case from the same window below. The origin alone turns
  // this call from unchecked to refused.
  each("main", {"api_request"}, U);
  each("intruder", {"api_request"}, U);
  // Unknown plugins and commands are refused by the table, not reported as missing.
  each("main", {"plugin:nosuch|thing", "plugin:window|fly", "plugin:", "plugin:store"}, R);
  // A label outside the table gets no plugin command at all.
  each("intruder", {"plugin:event|listen", "plugin:store|load", "plugin:window|close"}, R);
  each("", {"plugin:event|listen"}, R);
  // Labels are compared case-sensitively. The same command from "main" is allowed above, so the
  // capital letter is the only cause of the refusal.
  each("Main", {"plugin:event|listen"}, R);
  // A remote page gets nothing, the program's own commands included.
  for (const char* key : {"plugin:event|listen", "plugin:store|load", "api_request", "get_vault_dir"}) {
    // Both windows are granted the event and store commands on local pages, so a refusal here can
    // only come from the origin. Four keys from two windows make eight cases.
    cases.push_back({"main", key, R, true});
    cases.push_back({"settings", key, R, true});
  }
  return cases;
}

// googletest accepts only letters, digits and underscores in a case name and requires names to be
// unique. The first case becomes "0_main_plugin_store_load", and a remote case gets a suffix.
INSTANTIATE_TEST_SUITE_P(Config, PageCall, testing::ValuesIn(page_calls()), [](const auto& info) {
  const CallCase& c = info.param;
  return testing_names::case_name(info.index, c.window + "_" + c.key + (c.remote ? "_remote" : ""));
});

// Sweeps the known labels instead of trusting the rows above, so a grant that reaches a second
// window by mistake fails here. EXPECT keeps the loop going, and each wrong label is reported.
TEST(PageCall, DialogOpenOnlyFromSettings) {
  for (const std::string& label : kAllLabels) {
    auto permit = app_table().check_call("plugin:dialog|open", label, label, PageOrigin::local());
    EXPECT_EQ(permit.has_value(), label == "settings") << label;
  }
}

TEST(PageCall, SetPositionOnlyFromWaveform) {
  for (const std::string& label : kAllLabels) {
    auto permit = app_table().check_call("plugin:window|set_position", label, label, PageOrigin::local());
    EXPECT_EQ(permit.has_value(), label == "waveform") << label;
  }
}

// The opener sees the settings pages of its scoped grant, then its global web, mail and
// telephone patterns.
TEST(PageCall, OpenUrlScopeIsCommandScopeThenGlobalScope) {
  auto permit = app_table().check_call("plugin:opener|open_url", "library", "library", PageOrigin::local());
  ASSERT_TRUE(permit.has_value()) << permit.error();
  // Two grants cover the same command for this window. The permit must return both, not stop at
  // the first match.
  ASSERT_EQ(permit->grants.size(), 2u);
  std::vector<std::string> patterns;
  // at() throws when an entry has no "url" member, so an entry of another shape fails the test
  // instead of being passed over.
  for (const auto& v : permit->scope.allow) patterns.push_back(v.at("url"));
  // The vectors are compared in order. The first four patterns come from the command scope, and
  // the last four are the addresses of the opener's allow-default-urls permission.
  EXPECT_EQ(patterns, (std::vector<std::string>{"x-apple.systempreferences:*", "ms-settings:privacy-microphone",
                                                "ms-settings:sound", "ms-settings:notifications", "mailto:*", "tel:*",
                                                "http://*", "https://*"}));
  EXPECT_TRUE(permit->scope.deny.empty());
}

// The opener's global patterns belong to the opener alone. A store command must not pick them up,
// although both plugins live in the same table.
TEST(PageCall, OtherCommandsCarryNoScope) {
  auto permit = app_table().check_call("plugin:store|load", "main", "main", PageOrigin::local());
  ASSERT_TRUE(permit.has_value());
  EXPECT_TRUE(permit->scope.empty());
}

struct UrlCase {
  std::string url;
  bool opens;
  // The quotes make a leading space visible in a failure report, as in the last case of the list
  // below.
  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }
};

class OpenUrl : public testing::TestWithParam<UrlCase> {};

// Follows the two steps of opening an address: check_call must grant the command, then
// check_open_url decides on the address with the scope from that permit. Each address is tried
// from nine windows.
TEST_P(OpenUrl, FromEveryAppWindow) {
  const UrlCase& c = GetParam();
  for (const std::string& label : kAllLabels) {
    // page_calls() expects the picker to be refused its plugin commands, so there is no permit
    // here to take a scope from.
    if (label == "meeting-picker") continue;
    auto permit = app_table().check_call("plugin:opener|open_url", label, label, PageOrigin::local());
    ASSERT_TRUE(permit.has_value()) << label;
    Status opened = check_open_url(c.url, permit->scope);
    if (c.opens) {
      EXPECT_TRUE(opened.has_value()) << label << " " << c.url << ": " << opened.error();
    } else {
      ASSERT_FALSE(opened.has_value()) << label << " " << c.url;
      EXPECT_EQ(opened.error(), "Not allowed to open url " + c.url);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Config, OpenUrl,
    testing::Values(UrlCase{"ms-settings:sound", true}, UrlCase{"ms-settings:privacy-microphone", true},
                    UrlCase{"ms-settings:notifications", true}, UrlCase{"https://x/y", true},
                    UrlCase{"https://example.org/notes?id=4#top", true}, UrlCase{"http://example.org/a/b", true},
                    UrlCase{"mailto:someone@example.org", true}, UrlCase{"tel:+4912345", true},
                    UrlCase{"x-apple.systempreferences:com.apple.preference.security", true},
                    UrlCase{"ms-settings:display", false}, UrlCase{"ms-settings:soundx", false},
                    UrlCase{"file:///etc/passwd", false}, UrlCase{"javascript:alert(1)", false},
                    UrlCase{"ftp://example.org/", false}, UrlCase{"", false}, UrlCase{" https://x", false}),
    [](const auto& info) { return testing_names::case_name(info.index, info.param.url); });

TEST(OpenUrl, NamesTheApplicationWhenGiven) {
  ScopeLists scope{{nlohmann::json{{"url", "https://*"}}}, {}};
  EXPECT_EQ(check_open_url("file:///etc/passwd", scope, "editor").error(),
            "Not allowed to open url file:///etc/passwd with editor");
  EXPECT_TRUE(check_open_url("https://x", scope, "browser").has_value());
}

TEST(OpenUrl, DenyWinsAndMalformedValuesMatchNothing) {
  ScopeLists scope{{nlohmann::json{{"url", "https://*"}}, nlohmann::json("file:*"), nlohmann::json{{"url", 3}},
                    nlohmann::json{{"path", "file:*"}}},
                   {nlohmann::json{{"url", "https://evil.example/*"}}}};
  EXPECT_TRUE(check_open_url("https://good.example/x", scope).has_value());
  EXPECT_FALSE(check_open_url("https://evil.example/x", scope).has_value());
  EXPECT_FALSE(check_open_url("file:///etc/passwd", scope).has_value());
  EXPECT_FALSE(check_open_url("https://x", ScopeLists{}).has_value());
}

// Grants with patterns, web-view labels, remote origins and denials, which the program's
// own table does not use but the check must honour.
class HandmadeTable : public testing::Test {
 protected:
  // Runs before each test, so a test may change the table without affecting the others. The braces
  // of a grant hold the origin it serves, empty for local pages, then the window patterns, then
  // the web-view patterns.
  void SetUp() override {
    table_.allowed["plugin:x|a"] = {CommandGrant{{}, {"meeting-*", "wave?orm"}, {}, std::nullopt}};
    table_.allowed["plugin:x|b"] = {CommandGrant{{}, {}, {"side-view"}, std::nullopt}};
    table_.allowed["plugin:x|c"] = {CommandGrant{{true, "https://docs.example/*"}, {"main"}, {}, std::nullopt}};
    table_.allowed["plugin:x|d"] = {CommandGrant{{}, {"*"}, {}, std::nullopt}};
    table_.denied["plugin:x|d"] = {CommandGrant{{}, {"library"}, {}, std::nullopt}};
  }
  bool allowed(const char* key, const char* window, const char* webview, PageOrigin origin = PageOrigin::local()) {
    return table_.check_command_access(key, window, webview, origin).has_value();
  }
  AccessTable table_;
};

// A star may stand for nothing, so "meeting-" passes, while a question mark takes exactly one
// character, so "waveorm" fails against "wave?orm". The pattern covers the whole label, so
// "the-meeting-prompt" fails on its prefix.
TEST_F(HandmadeTable, LabelPatterns) {
  EXPECT_TRUE(allowed("plugin:x|a", "meeting-prompt", "meeting-prompt"));
  EXPECT_TRUE(allowed("plugin:x|a", "meeting-", "meeting-"));
  EXPECT_TRUE(allowed("plugin:x|a", "waveform", "waveform"));
  EXPECT_FALSE(allowed("plugin:x|a", "waveorm", "waveorm"));
  EXPECT_FALSE(allowed("plugin:x|a", "meetingprompt", "meetingprompt"));
  EXPECT_FALSE(allowed("plugin:x|a", "the-meeting-prompt", "the-meeting-prompt"));
}

// The web-view list is compared only with the web-view label. Swapping the two arguments turns the
// grant into a refusal.
TEST_F(HandmadeTable, WebviewLabelAloneIsEnough) {
  EXPECT_TRUE(allowed("plugin:x|b", "main", "side-view"));
  EXPECT_FALSE(allowed("plugin:x|b", "side-view", "main"));
}

// The label "main" fits the grant in each call, so only the origin decides. A remote grant does
// not extend to local pages.
TEST_F(HandmadeTable, RemoteGrantsMatchTheirAddressesOnly) {
  EXPECT_TRUE(allowed("plugin:x|c", "main", "main", PageOrigin::remote_at("https://docs.example/a/b")));
  EXPECT_FALSE(allowed("plugin:x|c", "main", "main", PageOrigin::remote_at("https://other.example/a")));
  EXPECT_FALSE(allowed("plugin:x|c", "main", "main", PageOrigin::local()));
  // And a local grant never serves a remote page.
  EXPECT_FALSE(allowed("plugin:x|d", "main", "main", PageOrigin::remote_at("https://docs.example/a")));
}

// The star in the allowed grant covers both labels, so the denial alone refuses "library". It is
// tied to that window and leaves the command open to "main".
TEST_F(HandmadeTable, DenialRefusesTheWindowsItNames) {
  EXPECT_TRUE(allowed("plugin:x|d", "main", "main"));
  EXPECT_FALSE(allowed("plugin:x|d", "library", "library"));
}

// With the flag set, a local api_request goes through the grants like a plugin command. The table
// holds none for it, so the call that page_calls() expects unchecked is refused.
TEST_F(HandmadeTable, CheckedOwnCommandsNeedAGrant) {
  table_.own_commands_checked = true;
  auto permit = table_.check_call("api_request", "main", "main", PageOrigin::local());
  ASSERT_FALSE(permit.has_value());
  EXPECT_EQ(permit.error(), "Command api_request not allowed by ACL");
}

struct WildcardCase {
  const char* pattern;
  const char* text;
  bool matches;
  friend void PrintTo(const WildcardCase& c, std::ostream* os) { *os << c.pattern << " ~ " << c.text; }
};

class Wildcard : public testing::TestWithParam<WildcardCase> {};

TEST_P(Wildcard, MatchesTheWholeText) {
  EXPECT_EQ(wildcard_match(GetParam().pattern, GetParam().text), GetParam().matches)
      << GetParam().pattern << " ~ " << GetParam().text;
}

// "*ab" against "aab" needs a retry: the star first takes nothing, the second "a" fails against
// "b", and the star must then take one character. The long run of "a" has no "b", so a matcher
// that tries every split among the stars does a great deal of work before it fails. "a?c" against
// "a/c" shows that a slash is an ordinary character.
INSTANTIATE_TEST_SUITE_P(
    Config, Wildcard,
    testing::Values(WildcardCase{"main", "main", true}, WildcardCase{"main", "mainx", false},
                    WildcardCase{"main", "mai", false}, WildcardCase{"main", "Main", false},
                    WildcardCase{"*", "", true}, WildcardCase{"*", "a/b/c", true}, WildcardCase{"", "", true},
                    WildcardCase{"", "a", false}, WildcardCase{"a?c", "abc", true}, WildcardCase{"a?c", "ac", false},
                    WildcardCase{"a?c", "a/c", true}, WildcardCase{"a*b*c", "aXXbYYc", true},
                    WildcardCase{"a*b*c", "aXXbYY", false}, WildcardCase{"*ab", "aab", true},
                    WildcardCase{"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
                    WildcardCase{"https://*", "https://x/y/z?q=1", true}, WildcardCase{"https://*", "http://x", false},
                    WildcardCase{"tel:*", "tel:", true}),
    [](const auto& info) {
      // Patterns that differ only in punctuation become the same text once replaced by
      // underscores, so the index keeps the names unique.
      return testing_names::case_name(info.index, std::string(info.param.pattern) + "_vs_" + info.param.text);
    });

}  // namespace
}  // namespace vorn
