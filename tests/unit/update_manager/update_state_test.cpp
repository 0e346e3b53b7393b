/*
 * Checks how the update settings travel between settings.json and UpdateState, and how a state is
 * written as the JSON reply. The fixture gives each test its own folder; load() writes a settings
 * text and reads it through a new registry, while file() returns the raw text so that saved output
 * can be compared byte for byte. The known update is part of the reply but not of the stored
 * settings.
 */
#include "src/update_manager/update_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/core/settings_store.h"

namespace vorn::update_manager {
namespace {

namespace fs = std::filesystem;

class UpdateSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("vorn-update-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh registry over a settings file with this text, as a new process sees it.
  UpdateState load(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // registry reads it.
    std::ofstream(dir_ / "settings.json") << text;
    StoreRegistry stores(dir_);
    return load_update_settings(stores);
  }
  std::string file() const {
    std::ifstream in(dir_ / "settings.json");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
};

TEST_F(UpdateSettingsTest, NoKeysGiveTheDefaults) {
  UpdateState state = load("{}");
  EXPECT_EQ(state, UpdateState{});
  EXPECT_EQ(json::to_compact(state_reply(state)),
            R"({"last_check_unix":null,"latest_known":null,"auto_check_enabled":true,"skipped_version":null,)"
            R"("snoozed_until_unix":null})");
}

// A value of the wrong type falls back to its default without touching its neighbours: in the last
// row "no" leaves the switch on, yet the skipped version 1.5.0 is kept.
TEST_F(UpdateSettingsTest, JudgesEachStoredValueByItself) {
  struct Case {
    const char* stored;
    std::optional<int64_t> snoozed;
    bool auto_check;
    std::optional<std::string> skipped;
  };
  // A time must be written as an integer that fits int64_t: 1e9 is refused although its value is
  // whole, 18446744073709551615 is too large, and the int64_t maximum and -5 are taken. An empty
  // skipped version stays an empty string, distinct from an absent one.
  const Case cases[] = {
      {R"({"update.snoozed_until_unix": 1.5})", std::nullopt, true, std::nullopt},
      {R"({"update.snoozed_until_unix": 1e9})", std::nullopt, true, std::nullopt},
      {R"({"update.snoozed_until_unix": 18446744073709551615})", std::nullopt, true, std::nullopt},
      {R"({"update.snoozed_until_unix": 9223372036854775807})", INT64_MAX, true, std::nullopt},
      {R"({"update.snoozed_until_unix": -5})", -5, true, std::nullopt},
      {R"({"update.auto_check_enabled": "false"})", std::nullopt, true, std::nullopt},
      {R"({"update.auto_check_enabled": 0})", std::nullopt, true, std::nullopt},
      {R"({"update.auto_check_enabled": false})", std::nullopt, false, std::nullopt},
      {R"({"update.skipped_version": 150})", std::nullopt, true, std::nullopt},
      {R"({"update.skipped_version": ""})", std::nullopt, true, std::string()},
      {R"({"update.skipped_version": "1.5.0", "update.auto_check_enabled": "no"})", std::nullopt, true, "1.5.0"},
  };
  for (const auto& c : cases) {
    UpdateState state = load(c.stored);
    EXPECT_EQ(state.snoozed_until_unix, c.snoozed) << c.stored;
    EXPECT_EQ(state.auto_check_enabled, c.auto_check) << c.stored;
    EXPECT_EQ(state.skipped_version, c.skipped) << c.stored;
  }
}

// Keys that are not update settings survive a save. The unusable "yes" was loaded as the default,
// so the save replaces it with true in its old place, and keys new to the file follow after it.
TEST_F(UpdateSettingsTest, SavesAllFourKeysAndRemovesAbsentOnes) {
  std::ofstream(dir_ / "settings.json")
      << R"({"backend": "local", "update.auto_check_enabled": "yes", "update.skipped_version": "1.0.0"})";
  StoreRegistry stores(dir_);
  UpdateState state = load_update_settings(stores);
  state.last_check_unix = 1700000000;
  state.snoozed_until_unix = -3;
  // An absent value must take its key out of the file, or the old 1.0.0 would come back at the
  // next load.
  state.skipped_version.reset();
  state.latest_known = KnownUpdate{"2.0.0", "notes", true};
  save_update_settings(stores, state);
  EXPECT_EQ(file(),
            "{\n  \"backend\": \"local\",\n  \"update.auto_check_enabled\": true,\n"
            "  \"update.snoozed_until_unix\": -3,\n  \"update.last_check_unix\": 1700000000\n}");

  // A restart keeps the four persisted fields and loses the known update.
  StoreRegistry again(dir_);
  UpdateState reloaded = load_update_settings(again);
  // Cleared on the expected side, since the known update lives in memory only.
  state.latest_known.reset();
  EXPECT_EQ(reloaded, state);
}

// A known update with empty notes writes "" for them; null stands for a value that is absent.
TEST_F(UpdateSettingsTest, TheReplyKeepsItsKeyOrderAndWritesTheKnownUpdate) {
  UpdateState state;
  state.last_check_unix = 12;
  state.latest_known = KnownUpdate{"1.2.3", "", false};
  state.skipped_version = "1.2.2";
  EXPECT_EQ(json::to_compact(state_reply(state)),
            R"({"last_check_unix":12,"latest_known":{"version":"1.2.3","notes":"","mandatory":false},)"
            R"("auto_check_enabled":true,"skipped_version":"1.2.2","snoozed_until_unix":null})");
}

}  // namespace
}  // namespace vorn::update_manager
