// The update rows of the command table through the real dispatcher, against a release
// feed on 127.0.0.1.
#include <gtest/gtest.h>

#include "src/commands/dispatcher.h"
#include "src/update_manager/manager.h"
#include "tests/unit/update_manager/update_fixture.h"

namespace vorn::commands {
namespace {

using host::Json;
using host::ReplyValue;

// Runs the dispatcher against the fixture's feed with a started manager. error_of and json_of
// check the reply's kind before giving its text, and on the wrong kind they print the other field,
// so an unexpected error shows its message.
class UpdateRows : public update_manager::testing::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    serve_commands();
    manager_ = start_manager();
  }
  std::string error_of(const ReplyValue& reply) {
    EXPECT_EQ(reply.kind, ReplyValue::Kind::kError) << reply.json.dump();
    return reply.error;
  }
  std::string json_of(const ReplyValue& reply) {
    EXPECT_EQ(reply.kind, ReplyValue::Kind::kJson) << reply.error;
    return reply.json.dump();
  }
  std::shared_ptr<update_manager::Manager> manager_;
};

TEST_F(UpdateRows, CheckAndReadTheState) {
  host_->publish(release("0.19.0"));
  EXPECT_EQ(json_of(call("update_check", {{"force", true}})), "null");
  EXPECT_EQ(timeline_.entries(),
            (std::vector<std::string>{"update://checking", "update://available", "window update"}));
  EXPECT_EQ(json_of(call("update_get_state")),
            R"({"last_check_unix":1700000000,"latest_known":{"version":"0.19.0","notes":"## 0.19.0\n- faster",)"
            R"("mandatory":false},"auto_check_enabled":true,"skipped_version":null,"snoozed_until_unix":null})");
  // A failed check still replies null; the page hears the failure.
  host_->serve_feed(fakes::FakeResponse::json(500, "{}"));
  EXPECT_EQ(json_of(call("update_check", {{"force", true}})), "null");
  EXPECT_EQ(timeline_.entries().back(), "update://error");
}

TEST_F(UpdateRows, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // One missing key and three wrong types. Values are not converted: the string "true" is refused
  // where a boolean is due.
  const Case cases[] = {
      {"update_check", Json::object(),
       "invalid args `force` for command `update_check`: command update_check missing required key force"},
      {"update_check",
       {{"force", "true"}},
       "invalid args `force` for command `update_check`: invalid type: string \"true\", expected a boolean"},
      {"update_set_auto_check",
       {{"enabled", "false"}},
       "invalid args `enabled` for command `update_set_auto_check`: invalid type: string \"false\", expected a "
       "boolean"},
      {"update_skip_version",
       {{"version", 5}},
       "invalid args `version` for command `update_skip_version`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.command, c.args)), c.error) << c.command;
  // The refusals must come before the handlers do anything: no event, no request to the feed, no
  // setting written.
  EXPECT_TRUE(timeline_.entries().empty());
  EXPECT_TRUE(host_->service().requests().empty());
  EXPECT_FALSE(stored("update.auto_check_enabled"));
}

TEST_F(UpdateRows, SnoozeSkipAndTheSwitch) {
  EXPECT_EQ(json_of(call("update_snooze")), "null");
  // One day after the fixture's time: 1700000000 + 86400 = 1700086400.
  EXPECT_EQ(stored("update.snoozed_until_unix"), json::Value(1700000000 + 86400));
  // This test has checked for no release, so 9.9.9 has nothing to be compared with and is stored.
  // Once a release is known, below, a different version is refused.
  EXPECT_EQ(json_of(call("update_skip_version", {{"version", "9.9.9"}})), "null");
  EXPECT_EQ(stored("update.skipped_version"), json::Value("9.9.9"));
  EXPECT_EQ(json_of(call("update_set_auto_check", {{"enabled", false}})), "null");
  EXPECT_EQ(stored("update.auto_check_enabled"), json::Value(false));

  // Sets the known release directly, without the feed. Its third value is the mandatory flag, and
  // the skip below names this same version, so the refusal comes from the flag and not from a
  // mismatch.
  manager_->with_state([](update_manager::UpdateState& s) { s.latest_known = {{"1.2.3", "", true}}; });
  EXPECT_EQ(error_of(call("update_snooze")), "Cannot snooze a mandatory update");
  EXPECT_EQ(error_of(call("update_skip_version", {{"version", "1.2.3"}})), "Cannot skip a mandatory update");
  // With the flag cleared, only the difference between 1.2.4 and 1.2.3 is left to refuse.
  manager_->with_state([](update_manager::UpdateState& s) { s.latest_known->mandatory = false; });
  EXPECT_EQ(error_of(call("update_skip_version", {{"version", "1.2.4"}})), "Version mismatch");
}

TEST_F(UpdateRows, InstallReportsWhyItCannotInstall) {
  // The feed offers the version the configuration gives this program, 0.18.2, and an equal version
  // is no update.
  host_->publish(release("0.18.2"));
  EXPECT_EQ(error_of(call("update_install_and_relaunch")), "No update available");
  // A verified package, but this program is not an installed release: nothing is touched.
  host_->publish(release("0.19.0"));
  std::string error = error_of(call("update_install_and_relaunch"));
  // Only a part of the text is matched here; the event must then carry the whole of the same
  // error.
  EXPECT_NE(error.find("is not an installed release"), std::string::npos) << error;
  EXPECT_EQ(timeline_.payload_of("update://error"), (Json{{"message", error}}));
}

}  // namespace
}  // namespace vorn::commands
