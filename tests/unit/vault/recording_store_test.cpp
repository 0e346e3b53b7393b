#include "src/vault/recording_store.h"

#include <gtest/gtest.h>

#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

using testing::names_in;
using testing::read_text;
using testing::write_text;

class Store : public testing::VaultTest {};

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
  EXPECT_EQ(names_in(vault()), (std::vector<std::string>{".obsidian", ".vorn", "Attachments"}));
  EXPECT_EQ(names_in(hidden()), std::vector<std::string>{"recordings"});
  std::string app_json = read_text(vault() / ".obsidian" / "app.json");
  EXPECT_EQ(app_json.size(), 44u);
  EXPECT_EQ(app_json, "{\n  \"attachmentFolderPath\": \"Attachments\"\n}\n");
}

TEST_F(Store, AnExistingAppJsonIsNeverChanged) {
  write_text(vault() / ".obsidian" / "app.json", "{\"theme\": \"dark\"}");
  ASSERT_TRUE(store.ensure_vault());
  EXPECT_EQ(read_text(vault() / ".obsidian" / "app.json"), "{\"theme\": \"dark\"}");
}

struct LayoutFault {
  std::string blocked;  // a file put where this folder should be
  std::string error_start;
};

// Readable case names in test listings.
void PrintTo(const LayoutFault& c, std::ostream* os) { *os << ::testing::PrintToString(c.blocked); }

class EnsureVaultFailure : public testing::VaultTest, public ::testing::WithParamInterface<LayoutFault> {};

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

TEST_F(Store, MigratesTheLegacyFolderIntoTheDefaultVault) {
  write_text(root / "recordings" / "2024-05-01T10-30-00Z" / "meta.json", "{}");
  ASSERT_TRUE(store.migrate_legacy_recordings());
  EXPECT_FALSE(std::filesystem::exists(root / "recordings"));
  EXPECT_EQ(read_text(hidden() / "recordings" / "2024-05-01T10-30-00Z" / "meta.json"), "{}");
}

struct MigrationCase {
  std::string name;
  std::function<void(RecordingStore&, const std::filesystem::path& root)> arrange;
};

// Readable case names in test listings.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class MigrationLeftAlone : public testing::VaultTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(MigrationLeftAlone, MovesNothing) {
  GetParam().arrange(store, root.path());
  bool legacy_was_there = std::filesystem::exists(root / "recordings");
  ASSERT_TRUE(store.migrate_legacy_recordings());
  EXPECT_EQ(std::filesystem::exists(root / "recordings"), legacy_was_there);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationLeftAlone,
    ::testing::Values(MigrationCase{"vault_configured",
                                    [](RecordingStore& s, const std::filesystem::path& r) {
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
                                      std::filesystem::create_directories(r / "vault" / ".vorn" / "recordings");
                                    }}),
    [](const auto& info) { return info.param.name; });

TEST_F(Store, AFailedMigrationLeavesTheLegacyFolder) {
  write_text(root / "recordings" / "a" / "meta.json", "{}");
  write_text(vault() / ".vorn", "a file where the hidden folder goes");
  auto migrated = store.migrate_legacy_recordings();
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().starts_with("create .vorn dir: ")) << migrated.error();
  EXPECT_TRUE(std::filesystem::exists(root / "recordings" / "a" / "meta.json"));
}

TEST_F(Store, RecordingFoldersAreBuiltOnlyFromValidIds) {
  EXPECT_EQ(*store.recording_dir("2024-05-01T10-30-00Z"), hidden() / "recordings" / "2024-05-01T10-30-00Z");
  EXPECT_EQ(store.recording_dir("../x").error(), "invalid recording id: ../x");
  EXPECT_EQ(store.recording_dir("/etc").error(), "invalid recording id: /etc");
  EXPECT_FALSE(std::filesystem::exists(hidden()));

  auto made = create_recording_dir(hidden(), "2024-05-01T10-30-00Z");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_TRUE(create_recording_dir(hidden(), "2024-05-01T10-30-00Z"));  // an existing folder is fine
  EXPECT_EQ(create_recording_dir(hidden(), ".").error(), "invalid recording id: .");
  write_text(root / "blocked", "file");
  EXPECT_EQ(create_recording_dir(root / "blocked", "a").error(), "create recording dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorn::vault
