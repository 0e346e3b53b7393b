/*
 * Checks that a new title renames a recording's note and its audio attachment as a pair: both get
 * one new basename, or both stay as they were. The rename helper runs the steps a caller would:
 * plan, begin an intent in the recording's folder, add the new files and the old note's removal to
 * one change, commit, finish the intent. The cases vary what lies on disk before that, and two use
 * the before_write hook to block the attachment's new name while the rename is under way.
 */
#include <gtest/gtest.h>

#include "src/storage/store_write.h"
#include "src/vault/notes.h"
#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

using testing::names_in;
using testing::read_text;
using testing::write_text;

constexpr const char* kId = "2024-05-01T10-30-00Z";
// Its date part, 2024-05-01, leads the basenames that the cases expect.
constexpr const char* kCreated = "2024-05-01T10:30:00Z";

class RenameNote : public testing::VaultTest {
 protected:
  // The state notes generation leaves: an attachment and its note under one basename.
  void SetUp() override {
    meta.id = kId;
    meta.title = "Weekly sync";
    meta.created_at = kCreated;
    // This writes only the note, with a link to the audio name it is given; the attachment itself
    // is put there by the next line.
    ASSERT_TRUE(write_vault_note(store, "2024-05-01 Weekly sync", meta, "2024-05-01 Weekly sync.mp3", "notes"));
    write_text(vault() / "Attachments" / "2024-05-01 Weekly sync.mp3", "audio");
  }
  // The rename's steps in one change of the recording, as a caller takes them around its
  // record.
  Result<std::string> rename(std::string_view title, std::string_view current = "2024-05-01 Weekly sync.mp3") {
    // Planning comes before anything is made, so a refused name returns here with no folder and no
    // intent created.
    auto planned = plan_note_rename(store, kId, kCreated, current, title);
    if (!planned) return fail(planned.error());
    // The intent is begun in this folder, and no earlier step of the fixture makes it.
    std::filesystem::create_directories(folder_of(kId));
    auto intent = storage::Intent::begin(folder_of(kId), storage::Job::kRename);
    if (!intent) return fail(intent.error());
    // The lambda turns the three steps into one Status and ends the life of the change before
    // finish() is called on the intent.
    Status done = [&] {
      storage::Change change(store.environment(), *intent);
      if (auto added = add_note_rename(change, *planned); !added) return added;
      if (auto added = add_old_note_removal(change, *planned); !added) return added;
      return change.commit();
    }();
    // Runs after a failed commit too, before the error is passed on.
    intent->finish();
    if (!done) return fail(done.error());
    // The attachment's new file name, which a caller would store in its record.
    return planned->new_audio;
  }
  storage::RecordingMeta meta;
};

TEST_F(RenameNote, MovesTheNoteAndTheAttachmentAndRewritesTheirLinks) {
  // The file name loses the quotes and the colon, giving "Q3 plan review", while the title line in
  // the note keeps them.
  auto renamed = rename("Q3 \"plan\": review");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, "2024-05-01 Q3 plan review.mp3");
  EXPECT_EQ(names_in(vault() / "Attachments"), std::vector<std::string>{"2024-05-01 Q3 plan review.mp3"});
  EXPECT_EQ(read_text(vault() / "Attachments" / "2024-05-01 Q3 plan review.mp3"), "audio");
  EXPECT_FALSE(std::filesystem::exists(vault() / "2024-05-01 Weekly sync.md"));
  std::string note = read_text(vault() / "2024-05-01 Q3 plan review.md");
  // In the file the line reads title: "Q3 \"plan\": review", with the inner quotes escaped.
  EXPECT_NE(note.find("\ntitle: \"Q3 \\\"plan\\\": review\"\n"), std::string::npos) << note;
  EXPECT_NE(note.find("![[Attachments/2024-05-01 Q3 plan review.mp3]]"), std::string::npos);
  EXPECT_TRUE(note.ends_with("\n\nnotes"));
}

TEST_F(RenameNote, TheSameBasenameChangesNoFile) {
  auto before = read_text(vault() / "2024-05-01 Weekly sync.md");
  // The question mark is dropped from file names, so the new basename equals the old one and there
  // is nothing to rename.
  auto renamed = rename("Weekly sync?");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "2024-05-01 Weekly sync.mp3");
  EXPECT_EQ(read_text(vault() / "2024-05-01 Weekly sync.md"), before);  // keeps the old title line
}

TEST_F(RenameNote, AnotherFileWithTheNewBasenameGivesTheSecondFormForBoth) {
  // Only the note's name is taken; the attachment's is free. Both still get "(2)", because the
  // pair must share one basename.
  write_text(vault() / "2024-05-01 Retro.md", "the user's own note");
  auto renamed = rename("Retro");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "2024-05-01 Retro (2).mp3");
  EXPECT_TRUE(std::filesystem::exists(vault() / "2024-05-01 Retro (2).md"));
  EXPECT_TRUE(std::filesystem::exists(vault() / "Attachments" / "2024-05-01 Retro (2).mp3"));
  EXPECT_EQ(read_text(vault() / "2024-05-01 Retro.md"), "the user's own note");
}

TEST_F(RenameNote, ANoteAlreadyAtTheNewNameIsRewrittenInPlace) {
  // The note already has the new name while the attachment has the old one. The note must be known
  // as this recording's own: if it counted as another file, the result would be "Retro (2)".
  std::filesystem::rename(vault() / "2024-05-01 Weekly sync.md", vault() / "2024-05-01 Retro.md");
  auto renamed = rename("Retro");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "2024-05-01 Retro.mp3");
  EXPECT_EQ(names_in(vault()), (std::vector<std::string>{".obsidian", ".vorn", "2024-05-01 Retro.md", "Attachments"}));
  EXPECT_NE(read_text(vault() / "2024-05-01 Retro.md").find("title: \"Retro\""), std::string::npos);
}

TEST_F(RenameNote, WithoutANoteTheAttachmentStillMoves) {
  std::filesystem::remove(vault() / "2024-05-01 Weekly sync.md");
  auto renamed = rename("Retro");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "2024-05-01 Retro.mp3");
  EXPECT_EQ(names_in(vault() / "Attachments"), std::vector<std::string>{"2024-05-01 Retro.mp3"});
  // No note is made up for a recording that had none.
  EXPECT_FALSE(std::filesystem::exists(vault() / "2024-05-01 Retro.md"));
}

TEST_F(RenameNote, WithoutAnAttachmentTheNoteStillMoves) {
  std::filesystem::remove(vault() / "Attachments" / "2024-05-01 Weekly sync.mp3");
  auto renamed = rename("Retro");
  ASSERT_TRUE(renamed);
  // The link follows the new name even though no attachment is there to move.
  EXPECT_NE(read_text(vault() / "2024-05-01 Retro.md").find("![[Attachments/2024-05-01 Retro.mp3]]"),
            std::string::npos);
}

TEST_F(RenameNote, AnAttachmentThatCannotMoveUndoesTheNote) {
  // Before the rename, something takes the new attachment name (a folder): the attachment is
  // never moved over it, the new note is taken back and the old files stay.
  auto before = read_text(vault() / "2024-05-01 Weekly sync.md");
  // Planning has already found the name free when this runs; otherwise it would have chosen the
  // "(2)" form. So only the move itself can notice the folder.
  before_write = [this](const std::filesystem::path&) {
    std::filesystem::create_directories(vault() / "Attachments" / "2024-05-01 Retro.mp3" / "inside");
  };
  auto renamed = rename("Retro");
  before_write = nullptr;
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "rename attachment: File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(vault() / "2024-05-01 Retro.md"));
  EXPECT_EQ(read_text(vault() / "2024-05-01 Weekly sync.md"), before);
  EXPECT_EQ(read_text(vault() / "Attachments" / "2024-05-01 Weekly sync.mp3"), "audio");
}

TEST_F(RenameNote, ANoteInPlaceKeepsItsTextWhenTheAttachmentCannotMove) {
  std::filesystem::rename(vault() / "2024-05-01 Weekly sync.md", vault() / "2024-05-01 Retro.md");
  auto before = read_text(vault() / "2024-05-01 Retro.md");
  int writes = 0;
  // Only the first call puts the folder in the way; later calls leave the disk as it is.
  before_write = [&](const std::filesystem::path&) {
    if (++writes == 1) std::filesystem::create_directories(vault() / "Attachments" / "2024-05-01 Retro.mp3" / "x");
  };
  auto renamed = rename("Retro");
  // The hook refers to the local counter, so it must not outlive this case.
  before_write = nullptr;
  ASSERT_FALSE(renamed);
  // A note rewritten in place has no old file to fall back on, so its former text has to be put
  // back.
  EXPECT_EQ(read_text(vault() / "2024-05-01 Retro.md"), before);
}

TEST_F(RenameNote, ANameReadFromTheRecordIsCheckedFirst) {
  // One name climbs out of the folder, one is absolute, one holds a line break and one names the
  // folder itself.
  for (std::string bad : {"../../outside.mp3", "/tmp/x.mp3", "a\nb.mp3", "."}) {
    auto renamed = rename("Retro", bad);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "invalid audio filename: " + bad);
  }
  EXPECT_TRUE(std::filesystem::exists(vault() / "2024-05-01 Weekly sync.md"));
}

}  // namespace
}  // namespace vorn::vault
