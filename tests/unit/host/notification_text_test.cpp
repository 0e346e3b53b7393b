/*
 * Checks that a notification's body is escaped when the server reads markup and passed on
 * unchanged when it does not, and that this is decided from the server's capability list.
 */
#include "src/host/notification_text.h"

#include <gtest/gtest.h>

namespace vorn::host {
namespace {

struct BodyCase {
  const char* body;
  bool markup;
  const char* shown;
};

class NotificationBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(NotificationBody, IsEscapedOnlyForServersThatReadMarkup) {
  EXPECT_EQ(notification_body(GetParam().body, GetParam().markup), GetParam().shown);
}

// An ampersand is escaped even where it already begins an entity, so &amp; becomes &amp;amp; and
// is displayed as typed. Non-ASCII text passes through untouched.
INSTANTIATE_TEST_SUITE_P(Table, NotificationBody,
                         ::testing::Values(BodyCase{"Q&A <b>now</b> > later", true,
                                                    "Q&amp;A &lt;b&gt;now&lt;/b&gt; &gt; later"},
                                           BodyCase{"&amp; stays text", true, "&amp;amp; stays text"},
                                           BodyCase{"Q&A <b>now</b>", false, "Q&A <b>now</b>"},
                                           BodyCase{"caf\u00e9 \u2026", true, "caf\u00e9 \u2026"}));

// Names that merely start alike do not count, nor does an empty list.
TEST(NotificationBody, OnlyTheBodyMarkupCapabilityCounts) {
  EXPECT_TRUE(server_reads_body_markup({"actions", "body", "body-markup"}));
  EXPECT_FALSE(server_reads_body_markup({"actions", "body", "body-hyperlinks"}));
  EXPECT_FALSE(server_reads_body_markup({}));
}

}  // namespace
}  // namespace vorn::host
