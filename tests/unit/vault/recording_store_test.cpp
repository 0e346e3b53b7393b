/*
 * Checks where recordings live on disk: how the store picks the vault folder, lays it out, makes
 * recording folders and moves an older recordings folder into the default vault. The cases work on
 * real temporary folders and mostly compare whole error texts. Failures are staged by putting a
 * file, a link or a full disk in the way of one step. Migration is run twice over: first with the
 * old and new place in one temporary tree, then with the vault on a tmpfs, where the files have to
 * be copied and the old folder may go only after that.
 */
#include "src/vault/recording_store.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"

#include "src/core/settings_store.h"
#include "src/vault/vault_commands.h"
#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

using testing::names_in;
using testing::read_text;
using testing::write_text;

class Store : public testing::VaultTest {};

// A configured folder wins over the default, and the hidden folder follows whichever one is in
// force. Clearing it with nullopt brings the default back.
TEST_F(Store, TheDefaultVaultIsUnderTheDataRootUntilOneIsConfigured) {
  EXPECT_EQ(*store.vault_dir(), vault());
  EXPECT_FALSE(store.configured_vault_dir());
  store.set_configured_vault_dir("/elsewhere/notes");
  EXPECT_EQ(*store.vault_dir(), "/elsewhere/notes");
  EXPECT_EQ(*store.hidden_dir(), "/elsewhere/notes/.vorn");
  store.replace_configured_vault_dir(std::nullopt);
  EXPECT_EQ(*store.vault_dir(), vault());
}

TEST_F(Store, WithoutAnyDataRootTheVaultCannotBeFound) {
  // An environment with no variables gives no data root to build the default from, so both calls
  // fail with the same text. A configured path needs no data root, which is why the last check
  // succeeds.
  RecordingStore homeless(storage::Environment::fixed({}));
  EXPECT_EQ(homeless.vault_dir().error(), "neither HOME nor USERPROFILE is set");
  EXPECT_EQ(homeless.ensure_vault().error(), "neither HOME nor USERPROFILE is set");
  homeless.set_configured_vault_dir("/configured");
  EXPECT_EQ(*homeless.vault_dir(), "/configured");
}

TEST_F(Store, EnsuringTheVaultMakesItsLayout) {
  auto made = store.ensure_vault();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, vault());
  // The whole listing is compared, so a surplus entry fails the case as surely as a lacking one.
  EXPECT_EQ(names_in(vault()), (std::vector<std::string>{".obsidian", ".vorn", "Attachments"}));
  EXPECT_EQ(names_in(hidden()), std::vector<std::string>{"recordings"});
  std::string app_json = read_text(vault() / ".obsidian" / "app.json");
  // The 44 bytes are 2 for the opening brace line, 40 for the setting line and 2 for the closing
  // line, each with its newline.
  EXPECT_EQ(app_json.size(), 44u);
  EXPECT_EQ(app_json, "{\n  \"attachmentFolderPath\": \"Attachments\"\n}\n");
}

TEST_F(Store, AnExistingAppJsonIsNeverChanged) {
  // The text lacks the attachmentFolderPath key on purpose: adding the key to the user's settings
  // would fail the case just as replacing them would.
  write_text(vault() / ".obsidian" / "app.json", "{\"theme\": \"dark\"}");
  ASSERT_TRUE(store.ensure_vault());
  EXPECT_EQ(read_text(vault() / ".obsidian" / "app.json"), "{\"theme\": \"dark\"}");
}

// The editor's folder and file are never written through a link someone put there.
TEST_F(Store, EnsuringTheVaultWritesNothingThroughALinkedEditorFolderOrFile) {
  testing::TempDir outside;
  // app.json as a dangling link: nothing is created where it points.
  std::filesystem::create_directories(vault() / ".obsidian");
  // For a dangling link exists() says false, so a plain existence check would take app.json for
  // absent and the write would create the file the link points to.
  std::filesystem::create_symlink(outside / "created.json", vault() / ".obsidian" / "app.json");
  ASSERT_TRUE(store.ensure_vault());
  EXPECT_FALSE(std::filesystem::exists(outside / "created.json"));
  // is_symlink looks at the entry itself, so this also proves that the link was not swapped for a
  // real file.
  EXPECT_TRUE(std::filesystem::is_symlink(vault() / ".obsidian" / "app.json"));

  // .obsidian itself a link to another folder: nothing is written into it.
  std::filesystem::remove_all(vault() / ".obsidian");
  // A link to a folder passes any folder check that follows links. The link has to be left alone
  // while the rest of the layout is still made, as the recordings check below shows.
  std::filesystem::create_directory_symlink(outside.path(), vault() / ".obsidian");
  ASSERT_TRUE(store.ensure_vault());
  EXPECT_TRUE(names_in(outside.path()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(hidden() / "recordings"));
}

TEST_F(Store, ARecordingFolderIsMadeOnlyAsARealFolder) {
  testing::TempDir outside;
  std::filesystem::create_directories(hidden() / "recordings");
  // The id is valid and the link leads to an existing folder, so being a link is the one thing
  // left to refuse.
  std::filesystem::create_directory_symlink(outside.path(), hidden() / "recordings" / "2024-05-01T10-30-00Z");
  EXPECT_EQ(create_recording_dir(hidden(), "2024-05-01T10-30-00Z").error(),
            "create recording dir: " + (hidden() / "recordings" / "2024-05-01T10-30-00Z").string() +
                " is a link, not a folder");
}

struct LayoutFault {
  std::string blocked;  // a file put where this folder should be
  // The full expected message, since the test compares it with EXPECT_EQ.
  std::string error_start;
};

// Readable case names in test listings.
void PrintTo(const LayoutFault& c, std::ostream* os) { *os << ::testing::PrintToString(c.blocked); }

class EnsureVaultFailure : public testing::VaultTest, public ::testing::WithParamInterface<LayoutFault> {};

// A plain file holds the name of a folder the layout needs, so making that folder gives error 20,
// and the text before it tells which step stopped. For .vorn the message names .vorn/recordings,
// the deeper folder that step was making.
TEST_P(EnsureVaultFailure, NamesTheStepThatFailed) {
  write_text(vault() / GetParam().blocked, "a file in the way");
  auto made = store.ensure_vault();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), GetParam().error_start);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EnsureVaultFailure,
    ::testing::Values(LayoutFault{"Attachments", "create vault attachments dir: Not a directory (os error 20)"},
                      LayoutFault{".obsidian", "create .obsidian dir: Not a directory (os error 20)"},
                      LayoutFault{".vorn", "create vault .vorn/recordings dir: Not a directory (os error 20)"}));

// With no vault configured, the folder "recordings" under the data root moves to .vorn/recordings
// in the default vault, and the recording ids inside keep their names.
TEST_F(Store, MigratesTheLegacyFolderIntoTheDefaultVault) {
  write_text(root / "recordings" / "2024-05-01T10-30-00Z" / "meta.json", "{}");
  ASSERT_TRUE(store.migrate_legacy_recordings());
  EXPECT_FALSE(std::filesystem::exists(root / "recordings"));
  EXPECT_EQ(read_text(hidden() / "recordings" / "2024-05-01T10-30-00Z" / "meta.json"), "{}");
}

struct MigrationCase {
  std::string name;
  // Sets up one reason for the migration to move nothing; it gets the store too because one reason
  // is a configured vault.
  std::function<void(RecordingStore&, const std::filesystem::path& root)> arrange;
};

// Readable case names in test listings.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class MigrationLeftAlone : public testing::VaultTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(MigrationLeftAlone, MovesNothing) {
  GetParam().arrange(store, root.path());
  // Read after arrange, since one case has no legacy folder at all. The same comparison then
  // serves every case: what was there stays, and what was not there does not appear.
  bool legacy_was_there = std::filesystem::exists(root / "recordings");
  // Having nothing to move counts as success, not as an error.
  ASSERT_TRUE(store.migrate_legacy_recordings());
  EXPECT_EQ(std::filesystem::exists(root / "recordings"), legacy_was_there);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationLeftAlone,
    ::testing::Values(MigrationCase{"vault_configured",
                                    [](RecordingStore& s, const std::filesystem::path& r) {
                                      // There is a recording to move here, so the configured vault
                                      // is what holds the migration back.
                                      write_text(r / "recordings" / "a" / "meta.json", "{}");
                                      s.set_configured_vault_dir(r / "chosen");
                                    }},
                      MigrationCase{"no_legacy_folder", [](RecordingStore&, const std::filesystem::path&) {}},
                      MigrationCase{"legacy_is_a_file",
                                    [](RecordingStore&, const std::filesystem::path& r) {
                                      write_text(r / "recordings", "file");
                                    }},
                      MigrationCase{"target_exists",
                                    [](RecordingStore&, const std::filesystem::path& r) {
                                      write_text(r / "recordings" / "a" / "meta.json", "{}");
                                      // An empty target folder is enough to stop the move; the two
                                      // folders are not merged.
                                      std::filesystem::create_directories(r / "vault" / ".vorn" / "recordings");
                                    }}),
    [](const auto& info) { return info.param.name; });

TEST_F(Store, AFailedMigrationLeavesTheLegacyFolder) {
  write_text(root / "recordings" / "a" / "meta.json", "{}");
  // The file blocks the hidden folder, which is made before anything is moved, so the recording
  // must still be at its old place afterwards.
  write_text(vault() / ".vorn", "a file where the hidden folder goes");
  auto migrated = store.migrate_legacy_recordings();
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().starts_with("create .vorn dir: ")) << migrated.error();
  EXPECT_TRUE(std::filesystem::exists(root / "recordings" / "a" / "meta.json"));
}

// The vault on a file system of its own (a real tmpfs), as a vault on another disk is.
class MigrationAcrossFileSystems : public testing::VaultTest {
 protected:
  void SetUp() override {
    // The folder must exist first, as it is the mount point.
    std::filesystem::create_directories(vault());
    // The 1 MiB limit is what the case with a copy that does not fit relies on.
    if (::mount("tmpfs", vault().c_str(), "tmpfs", 0, "size=1m") != 0)
      VORN_SKIP_FOR_MISSING_TOOL("mounting a tmpfs needs root (CAP_SYS_ADMIN)");
    // TearDown runs even when SetUp ended early, so it needs this flag to unmount only what was
    // mounted here.
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree at once, even if something in it is still open.
    if (mounted_) ::umount2(vault().c_str(), MNT_DETACH);
  }
  // What the legacy folder holds, name and bytes.
  std::map<std::string, std::string> files_under(const std::filesystem::path& folder) {
    // Keys are relative to the folder given, so the map of the old place can be compared directly
    // with that of the new one.
    std::map<std::string, std::string> files;
    // With an error code the iterator starts out empty for a folder that does not exist, instead
    // of throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
      // Folders are left out of the map, and so is anything else that is not a regular file.
      if (entry.is_regular_file())
        files[std::filesystem::relative(entry.path(), folder).string()] = read_text(entry.path());
    }
    return files;
  }
  bool mounted_ = false;
  testing_tools::LogCapture log_;
};

TEST_F(MigrationAcrossFileSystems, CopiesTheWholeFolderAndRemovesTheOldOneOnlyThen) {
  write_text(root / "recordings" / "2024-05-01T10-30-00Z" / "meta.json", "{\"id\": 1}");
  write_text(root / "recordings" / "2024-05-01T10-30-00Z" / "recording.mp3", std::string(40'000, 'a'));
  write_text(root / "recordings" / "2024-05-02T10-30-00Z" / "meta.json", "{\"id\": 2}");
  // Taken before the migration, because a successful one removes the folder it describes.
  const auto before = files_under(root / "recordings");
  // A rename cannot cross file systems, so success here means that the files were copied.
  auto migrated = store.migrate_legacy_recordings();
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(files_under(hidden() / "recordings"), before);
  EXPECT_FALSE(std::filesystem::exists(root / "recordings"));
  EXPECT_EQ(names_in(hidden()), std::vector<std::string>{"recordings"}) << "a staging folder was left";
}

TEST_F(MigrationAcrossFileSystems, ACopyThatDoesNotFitLeavesEverythingAndIsLoggedOnce) {
  // More than the 1 MiB file system holds.
  write_text(root / "recordings" / "2024-05-01T10-30-00Z" / "meta.json", "{}");
  // 2,000,000 bytes against the 1,048,576 the tmpfs can hold, so the copy runs out of space
  // partway.
  write_text(root / "recordings" / "2024-05-01T10-30-00Z" / "recording.mp3", std::string(2'000'000, 'a'));
  const auto before = files_under(root / "recordings");
  testing::TempDir settings;
  // The settings have a folder of their own outside the tmpfs, so the full disk touches the
  // migration alone.
  StoreRegistry stores(settings.path());
  // Start-up is called instead of the migration itself because it is start-up that writes the log
  // line.
  run_store_startup(store, stores);
  EXPECT_EQ(files_under(root / "recordings"), before);
  EXPECT_FALSE(std::filesystem::exists(hidden() / "recordings" / "2024-05-01T10-30-00Z"));
  // The recordings folder is there because start-up goes on to lay out the vault after the failed
  // migration; the check before this one shows that the copied recording is not in it.
  EXPECT_EQ(names_in(hidden()), std::vector<std::string>{"recordings"}) << "a part of the copy was left";
  auto logged = log_.lines();
  // One line also means that the layout step after the migration succeeded.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("migrate legacy recordings: "));
  EXPECT_THAT(logged[0], ::testing::EndsWith("No space left on device (os error 28)"));
  // Start-up puts the prefix in front of the error, so the error must not bring the same prefix
  // along.
  EXPECT_EQ(logged[0].find("migrate legacy recordings: migrate"), std::string::npos) << logged[0];
}

TEST_F(MigrationAcrossFileSystems, AnEntryThatCannotBeCopiedLeavesEverything) {
  write_text(root / "recordings" / "a" / "meta.json", "{}");
  // A pipe has no content to copy, and opening one for reading can wait for a writer forever, so
  // its kind has to be checked before it is opened.
  ASSERT_EQ(::mkfifo((root / "recordings" / "a" / "pipe").c_str(), 0644), 0);
  auto migrated = store.migrate_legacy_recordings();
  ASSERT_FALSE(migrated);
  EXPECT_THAT(migrated.error(), ::testing::EndsWith("pipe: neither a file nor a folder"));
  EXPECT_EQ(read_text(root / "recordings" / "a" / "meta.json"), "{}");
  // Neither a staging folder nor a recordings folder is left. The latter is absent here, unlike
  // after start-up, because no layout step follows.
  EXPECT_TRUE(names_in(hidden()).empty());
}

TEST_F(Store, RecordingFoldersAreBuiltOnlyFromValidIds) {
  EXPECT_EQ(*store.recording_dir("2024-05-01T10-30-00Z"), hidden() / "recordings" / "2024-05-01T10-30-00Z");
  EXPECT_EQ(store.recording_dir("../x").error(), "invalid recording id: ../x");
  EXPECT_EQ(store.recording_dir("/etc").error(), "invalid recording id: /etc");
  // recording_dir only works out a path; even for the valid id nothing was made on disk.
  EXPECT_FALSE(std::filesystem::exists(hidden()));

  // Takes the hidden folder, not the store, and makes the missing parents as well: nothing of the
  // path existed before this call.
  auto made = create_recording_dir(hidden(), "2024-05-01T10-30-00Z");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_TRUE(create_recording_dir(hidden(), "2024-05-01T10-30-00Z"));  // an existing folder is fine
  // This id would name the recordings folder itself.
  EXPECT_EQ(create_recording_dir(hidden(), ".").error(), "invalid recording id: .");
  write_text(root / "blocked", "file");
  EXPECT_EQ(create_recording_dir(root / "blocked", "a").error(), "create recording dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorn::vault
