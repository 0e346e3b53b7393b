/*
 * Checks the inbox's plain parts with no window or service: the text made from a meeting's
 * message, the log line for a notification that can't be shown, and the readers that turn JSON
 * into items, event data and ids. The text rules are a table run through one parameterised test.
 * The failure test drives the same call through two notifiers, one refusing at once and one later
 * through the notification's callback, and compares the captured log. The readers get well-formed
 * and malformed members side by side, to pin which default stands in for a bad value.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "src/core/log.h"

#include "src/meeting_notifications/inbox.h"
#include "src/meeting_notifications/session.h"
#include "tests/support/log_capture.h"

namespace vorn::meeting_notifications {
namespace {

// A `message` of nullopt stands for no message at all, which differs from an empty one: the first
// gets a default sentence, the second an empty body.
struct TextCase {
  std::optional<std::string> message;
  std::string body;
};

class NotificationText : public ::testing::TestWithParam<TextCase> {};

TEST_P(NotificationText, IsCleanedAndShortened) {
  auto [title, body] = meeting_prep_notification_text(GetParam().message);
  EXPECT_EQ(title, "Meeting prep ready");
  EXPECT_EQ(body, GetParam().body);
}

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit is 120 characters with the ellipsis counted: 130 letters become 119 plus the ellipsis,
// while 120 stay whole. White space at the ends goes before counting, so the padded 120 are not
// cut. With 118 a's, a space and 11 b's, the cut at 119 would end in the space, which is dropped
// too. The 125 accented letters take 250 bytes in UTF-8, yet 119 remain, so characters are
// counted, not bytes. Parentheses survive the cleaning; brackets do not.
INSTANTIATE_TEST_SUITE_P(
    Table, NotificationText,
    ::testing::Values(TextCase{std::nullopt, "Your meeting prep is ready."},
                      TextCase{"# Prep for Q3 review\n\n*Key points*: budget", "Prep for Q3 review Key points: budget"},
                      TextCase{"[link](x) `code` ~strike~ _em_ > quote", "link(x) code strike em quote"},
                      TextCase{"a\tb\u00a0\u00a0c\u3000\u2028d", "a b c d"}, TextCase{"**", ""}, TextCase{"  \n ", ""},
                      TextCase{times("a", 130), times("a", 119) + "\u2026"},
                      TextCase{times("a", 118) + " " + times("b", 11), times("a", 118) + "\u2026"},
                      TextCase{"  " + times("c", 120) + "  ", times("c", 120)},
                      TextCase{times("c", 121), times("c", 119) + "\u2026"},
                      TextCase{times("\u00e9", 125), times("\u00e9", 119) + "\u2026"},
                      // Marks vanish without ending a run of white space.
                      TextCase{"a \n# \n b", "a b"}));

// A desktop that refuses, at once or (as a notification service on the bus does) after
// notify has answered; the desktop's error text is what it says.
class RefusingNotifier final : public host::Notifier {
 public:
  explicit RefusingNotifier(bool at_once) : at_once_(at_once) {}
  Status notify(const host::Notification& notification) override {
    if (at_once_) return fail("no way to send");
    // A copy is kept, since its `on_failure` is called after the show call has returned.
    later_.push_back(notification);
    return ok();
  }
  bool permission_granted() const override { return true; }
  std::optional<std::vector<std::string>> capabilities() const override { return std::nullopt; }
  // The stored notifications are not cleared, so a second call would report their failure again.
  void refuse_later(const std::string& error) {
    for (const auto& n : later_) n.on_failure(error);
  }

 private:
  bool at_once_;
  std::vector<host::Notification> later_;
};

TEST(MeetingPrepNotification, AFailureIsOneLineOfTheMeetingsArea) {
  testing_tools::LogCapture log;
  RefusingNotifier at_once(true), later(false);
  show_meeting_prep_notification(at_once, "Meeting prep ready", "Hi");
  show_meeting_prep_notification(later, "Meeting prep ready", "Hi");
  later.refuse_later("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no such name");
  // The immediate refusal comes first because the later one is reported only by `refuse_later`.
  // Both must carry the same prefix, whichever way the error came.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"meeting-notifications: failed to show notification: no way to send",
                                      "meeting-notifications: failed to show notification: "
                                      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no such name"}));
}

TEST(InboxItems, ReadEachMemberOrItsDefault) {
  // Ids arrive as text: "42" becomes 42, while "12a" is no whole number and gives no id. The
  // second item has a wrong type or null in its other members, and the bare 5 is no object at all,
  // but it still takes a place in the result.
  auto items = parse_inbox_items(*json::parse_strict(R"([
    {"source_id":"42","source":"meeting_prep","message":"Hi","unread":true},
    {"source_id":"12a","source":7,"message":null,"unread":"yes"},
    5])"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].source_id, 42);
  EXPECT_EQ(items[0].source, "meeting_prep");
  EXPECT_EQ(items[0].message, "Hi");
  EXPECT_TRUE(items[0].unread);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(items[i].source_id, std::nullopt);
    EXPECT_EQ(items[i].source, "");
    EXPECT_EQ(items[i].message, std::nullopt);
    EXPECT_FALSE(items[i].unread);
  }
}

// `data` holds JSON inside a string, so it is parsed a second time. Text that does not parse reads
// as null, and data that is already a value, such as [1], comes back unchanged.
TEST(EventReaders, DataTextIsParsedAndIdsKeepTheirJsonForm) {
  auto event = *json::parse_strict(R"({"event":"x","data":"{\"socket_id\":\"123.456\"}"})");
  EXPECT_EQ(event_data_value(event), *json::parse_strict(R"({"socket_id":"123.456"})"));
  EXPECT_TRUE(event_data_value(*json::parse_strict(R"({"data":"not json"})")).is_null());
  EXPECT_TRUE(event_data_value(*json::parse_strict(R"({"data":null})")).is_null());
  EXPECT_EQ(event_data_value(*json::parse_strict(R"({"data":[1]})")), *json::parse_strict("[1]"));
  json::Value seven = 7, text = "42", fraction = 4.5, negative = -3, empty = "", null_value = nullptr;
  EXPECT_EQ(json_id_string(&seven), "7");
  EXPECT_EQ(json_id_string(&text), "42");
  EXPECT_EQ(json_id_string(&fraction), "4.5");
  EXPECT_EQ(json_id_string(&negative), "-3");
  // An empty string still counts as an id; a JSON null and a null pointer both mean there is none.
  EXPECT_EQ(json_id_string(&empty), "");
  EXPECT_EQ(json_id_string(&null_value), std::nullopt);
  EXPECT_EQ(json_id_string(nullptr), std::nullopt);
}

}  // namespace
}  // namespace vorn::meeting_notifications
