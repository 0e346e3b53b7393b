/*
 * Checks the command that changes the vault and the start-up steps that adopt, fill and lay it
 * out. After a change, three places have to agree: the store in memory, settings.json and the
 * folders on disk. Success makes the layout, saves the path and sends one event; a failure leaves
 * the earlier vault in force and sends none. Start-up takes the stored path if it is usable, moves
 * the legacy folder, then makes the layout, and logs a failed step without stopping.
 */
#include "src/vault/vault_commands.h"

#include <gtest/gtest.h>

#include "src/core/log.h"
#include "src/core/text.h"
#include "tests/support/log_capture.h"
#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

using testing::read_text;
using testing::write_text;

class VaultCommands : public testing::VaultTest {
 protected:
  // Runs the command with the fixture's store and settings and collects the events it sends;
  // "recording" tells it whether a recording is under way.
  Status set(std::string_view path, bool recording = false) {
    return set_vault_dir(store, stores, path, recording,
                         [this](std::string_view event) { events.emplace_back(event); });
  }
  std::optional<json::Value> stored_vault_dir() {
    // A second registry has nothing loaded yet, so the answer shows what was saved and not what
    // the first one holds in memory.
    StoreRegistry fresh(config);  // reads the file again
    return (*fresh.load("settings.json"))->get("vaultDir");
  }

  // Must stay above the registry, which is built from it: members are initialised in the order
  // they are declared.
  std::filesystem::path config = root / "config";
  StoreRegistry stores{config};
  std::vector<std::string> events;
  testing_tools::LogCapture log;
};

TEST_F(VaultCommands, SettingAVaultMakesItsLayoutStoresTheTextAndTellsEveryWindow) {
  const std::string chosen = (root / "My Notes").string() + "//";  // kept exactly as sent
  ASSERT_TRUE(set(chosen));
  EXPECT_TRUE(std::filesystem::is_directory(root / "My Notes" / "Attachments"));
  EXPECT_EQ(read_text(root / "My Notes" / ".obsidian" / "app.json").size(), 44u);
  EXPECT_TRUE(std::filesystem::is_directory(root / "My Notes" / ".vorn" / "recordings"));
  EXPECT_EQ(stored_vault_dir(), json::Value(chosen));
  EXPECT_EQ(events, std::vector<std::string>{"vault://changed"});
  EXPECT_EQ(*get_vault_dir(store), chosen);
}

TEST_F(VaultCommands, WhileRecordingNothingIsCreated) {
  // The path is a good one, so the recording is the only reason to refuse, and the check has to
  // come before any folder is made.
  auto result = set((root / "new").string(), /*recording=*/true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Can't change the vault while recording.");
  EXPECT_FALSE(std::filesystem::exists(root / "new"));
  EXPECT_TRUE(events.empty());
}

TEST_F(VaultCommands, ARelativePathIsRefused) {
  // Only a leading slash makes a path absolute here, so Windows forms, the empty path and one that
  // starts with a space are all refused.
  for (std::string path : {"Notes", "\\Notes", "D:\\Notes", "", " /Notes"}) {
    auto result = set(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), "Vault path must be an absolute directory.");
  }
  EXPECT_FALSE(store.configured_vault_dir());
}

// A name that is not UTF-8 could be stored only as a look-alike, and U+FFFD is how such a
// name looks once shown (the chooser's answer): neither is made, adopted or stored.
TEST_F(VaultCommands, APathThatIsNotTextIsRefusedAndNothingIsMade) {
  // A working vault is set first, so the checks at the end can show that it is still the one in
  // force and in the settings.
  ASSERT_TRUE(set((root / "good").string()));
  // Drops the event of the good change, so that the final check sees only events from the refused
  // ones.
  events.clear();
  const std::string bytes = (root / "r\xe9sum\xff").string();
  // What the first name looks like once its bad bytes are replaced. This text is valid UTF-8, yet
  // it is refused, because it would name a different folder from the one the user saw.
  const std::string shown = (root / "r\uFFFDsum\uFFFD").string();
  // The third path has its bad byte in a middle folder. The whole path must be checked first, or
  // "ok" would already have been made.
  for (const std::string& path : {bytes, shown, (root / "ok" / "\xff" / "deeper").string()}) {
    auto result = set(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), "Vault path must be UTF-8 text: the name of " + utf8_lossy(path) +
                                  " holds bytes that are not (shown as \uFFFD). Rename the folder or choose another.");
  }
  EXPECT_FALSE(std::filesystem::exists(bytes));
  EXPECT_FALSE(std::filesystem::exists(shown));
  EXPECT_FALSE(std::filesystem::exists(root / "ok"));
  EXPECT_EQ(stored_vault_dir(), json::Value((root / "good").string()));
  EXPECT_EQ(*get_vault_dir(store), (root / "good").string());
  EXPECT_TRUE(events.empty());
}

TEST_F(VaultCommands, AFolderThatCannotBeCreatedChangesNothing) {
  // A file stands where a parent folder is needed, so the vault folder itself cannot be made and
  // the path is not adopted.
  write_text(root / "file", "x");
  auto result = set((root / "file" / "vault").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "create vault dir: Not a directory (os error 20)");
  EXPECT_FALSE(store.configured_vault_dir());
}

TEST_F(VaultCommands, ALayoutFailurePutsBackTheEarlierVault) {
  ASSERT_TRUE(set((root / "first").string()));
  // The second vault's folder exists and only its layout fails, so this failure comes later than
  // that of a folder that cannot be made.
  write_text(root / "second" / "Attachments", "a file in the way");
  auto result = set((root / "second").string());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("create vault attachments dir: ")) << result.error();
  // Both the store and the settings file name the first vault, and the single event is the one its
  // own change sent.
  EXPECT_EQ(store.configured_vault_dir(), root / "first");
  EXPECT_EQ(stored_vault_dir(), json::Value((root / "first").string()));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(VaultCommands, AStoreThatCannotSavePutsBackTheDefaultVault) {
  write_text(root / "blocked", "a file where the settings folder goes");
  // The parent of this settings folder is a file, so nothing can be saved in it, while the vault
  // and its layout can still be made.
  StoreRegistry broken(root / "blocked" / "config");
  auto result = set_vault_dir(store, broken, (root / "v").string(), false, {});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  // There was no configured vault before, so putting back the earlier state means none again, not
  // the path that failed.
  EXPECT_FALSE(store.configured_vault_dir());
  EXPECT_EQ(*store.vault_dir(), vault());
  // The new folder and its layout stay.
  EXPECT_TRUE(std::filesystem::is_directory(root / "v" / ".vorn" / "recordings"));
}

TEST_F(VaultCommands, StartUpAdoptsTheStoredVaultAndMakesItsLayout) {
  ASSERT_TRUE((*stores.load("settings.json"))->set("vaultDir", (root / "stored").string()));
  // A new store knows nothing of the setting; it has to come from start-up.
  RecordingStore fresh(store.env());
  run_store_startup(fresh, stores);
  EXPECT_EQ(fresh.configured_vault_dir(), root / "stored");
  EXPECT_TRUE(std::filesystem::is_directory(root / "stored" / ".vorn" / "recordings"));
  EXPECT_TRUE(log.lines().empty());
}

// The values are a key that was never written (nullopt), an empty text, a number, null and a list:
// none is a usable path.
class StartUpDefault : public VaultCommands, public ::testing::WithParamInterface<std::optional<json::Value>> {};

TEST_P(StartUpDefault, KeepsTheDefaultVaultSilently) {
  if (GetParam()) {
    ASSERT_TRUE((*stores.load("settings.json"))->set("vaultDir", *GetParam()));
  }
  run_store_startup(store, stores);
  EXPECT_FALSE(store.configured_vault_dir());
  EXPECT_TRUE(std::filesystem::is_directory(vault() / ".vorn" / "recordings"));
  // A setting of the wrong type is passed over without a log line.
  EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, StartUpDefault,
                         ::testing::Values(std::nullopt, json::Value(""), json::Value(5), json::Value(nullptr),
                                           json::Value::array({"/x"})));

TEST_F(VaultCommands, StartUpMovesTheLegacyFolderAndLogsFailures) {
  write_text(root / "recordings" / "a" / "meta.json", "{}");
  // The move has to come before the layout: the layout makes .vorn/recordings, and the migration
  // moves nothing once that folder exists.
  run_store_startup(store, stores);
  EXPECT_EQ(read_text(hidden() / "recordings" / "a" / "meta.json"), "{}");

  // A vault that cannot be laid out: both steps log and start-up goes on.
  testing::TempDir other;
  // A second data root, so the broken vault does not disturb the one used above.
  RecordingStore blocked(storage::Environment::fixed({{"MORVA_ROOT", other.path().string()}}));
  write_text(other / "recordings" / "a" / "meta.json", "{}");
  // The vault itself is a file, so each step fails at the first folder it tries to make inside it:
  // .vorn for the migration, Attachments for the layout.
  write_text(other / "vault", "a file where the vault goes");
  run_store_startup(blocked, stores);
  auto logged = log.lines();
  // Two lines, in the order of the steps: the failed migration did not keep the layout step from
  // being tried.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "migrate legacy recordings: create .vorn dir: Not a directory (os error 20)");
  EXPECT_EQ(logged[1], "ensure vault: create vault attachments dir: Not a directory (os error 20)");
}

TEST_F(VaultCommands, TheVaultPathIsShownAsUtf8) {
  // Set directly on the store, as the command would refuse this path. Each of the two bad bytes is
  // shown as U+FFFD, which is ef bf bd in UTF-8.
  store.set_configured_vault_dir(std::string("/notes/\xff\xfe"));
  EXPECT_EQ(*get_vault_dir(store), "/notes/\xef\xbf\xbd\xef\xbf\xbd");
  RecordingStore homeless(storage::Environment::fixed({}));
  EXPECT_EQ(get_vault_dir(homeless).error(), "neither HOME nor USERPROFILE is set");
}

}  // namespace
}  // namespace vorn::vault
