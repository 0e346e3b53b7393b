/*
 * Checks vault notes and attachments by writing them through a store and then looking at the
 * resulting files, or by planting files by hand and asking the store what it finds. Notes are
 * looked up by the id in their front matter, so the tests write under one name and read back or
 * delete by id. Failures are compared by their exact error text, which makes the wording part of
 * what is tested.
 */
#include "src/vault/notes.h"

#include <gtest/gtest.h>

#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

using testing::read_text;
using testing::write_text;

// The sample record behind most tests here. Its title and first participant carry quotes and a
// backslash, so the expected front matter has to show them escaped.
storage::RecordingMeta weekly() {
  storage::RecordingMeta meta;
  meta.id = "2024-05-01T10-30-00Z";
  meta.title = "Weekly \"sync\" \\ done";
  meta.created_at = "2024-05-01T10:30:00.000Z";
  // 25 * 3600 + 1 * 60 + 1 seconds, written as "25:01:01": hours run past 24 instead of turning
  // into days.
  meta.duration_seconds = 90061;
  meta.participants = {{0, "Ana \"A\""}, {1, "Ben"}};
  return meta;
}

class Notes : public testing::VaultTest {};

TEST_F(Notes, AreWrittenByteForByte) {
  ASSERT_TRUE(
      write_vault_note(store, "2024-05-01 Weekly sync", weekly(), "2024-05-01 Weekly sync.mp3", "# Notes\n- a"));
  // The whole file is compared, so key order, the blank line after the embed and the absence of a
  // line feed after the notes all count.
  EXPECT_EQ(read_text(vault() / "2024-05-01 Weekly sync.md"),
            "---\n"
            "vorn_id: 2024-05-01T10-30-00Z\n"
            "title: \"Weekly \\\"sync\\\" \\\\ done\"\n"
            "date: \"2024-05-01T10:30:00.000Z\"\n"
            "duration: \"25:01:01\"\n"
            "participants: [\"Ana \\\"A\\\"\", \"Ben\"]\n"
            "---\n"
            "![[Attachments/2024-05-01 Weekly sync.mp3]]\n"
            "\n"
            "# Notes\n- a");
  // The layout comes with the first note.
  EXPECT_TRUE(std::filesystem::is_directory(hidden() / "recordings"));
}

TEST_F(Notes, NoParticipantsGiveEmptyBrackets) {
  auto meta = weekly();
  meta.participants.clear();
  // The line feeds on both sides pin the whole line, so the key must stay present even with nobody
  // listed.
  EXPECT_NE(render_vault_note(meta, "a.mp3", "").find("\nparticipants: []\n"), std::string::npos);
}

TEST_F(Notes, TheBodyReadsBackAsTheNotesText) {
  // Each round writes over the same n.md, so a read must give the latest text. The cases are those
  // where finding the body could eat or add characters: no text, line feeds at either end, and a
  // second "---".
  for (std::string notes : {"", "one line", "\nstarts with a line feed", "ends\n\n", "---\nlooks like front matter"}) {
    ASSERT_TRUE(write_vault_note(store, "n", weekly(), "n.mp3", notes));
    auto body = read_vault_note_body(store, weekly().id);
    ASSERT_TRUE(body) << body.error();
    ASSERT_TRUE(body->has_value());
    EXPECT_EQ(**body, notes);
  }
  // An id no note carries is a success holding no value, not an error.
  auto none = read_vault_note_body(store, "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(Notes, BasenamesThatEscapeTheVaultAreRefused) {
  for (std::string bad : {"../outside", "a/b", "", ".", "a\\b"}) {
    auto written = write_vault_note(store, bad, weekly(), "a.mp3", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "invalid note basename: " + bad);
  }
  // "../outside" would have landed here, so this shows that the refusal came without a write.
  EXPECT_FALSE(std::filesystem::exists(root / "outside.md"));
}

struct IndexCase {
  std::string name;
  std::string file;
  std::string text;
  std::optional<std::string> id;  // the id it is found under, if any
};

// Readable case names in test listings.
void PrintTo(const IndexCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class NoteIndex : public testing::VaultTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(NoteIndex, FindsNotesByTheIdInTheirFrontMatter) {
  write_text(vault() / GetParam().file, GetParam().text);
  auto index = index_vault_notes(store);
  ASSERT_TRUE(index) << index.error();
  if (GetParam().id) {
    // Stops the test unless there is exactly one entry, since begin() is dereferenced next.
    ASSERT_EQ((*index)->size(), 1u);
    EXPECT_EQ((*index)->begin()->first, *GetParam().id);
    EXPECT_EQ((*index)->begin()->second, vault() / GetParam().file);
  } else {
    EXPECT_TRUE((*index)->empty());
  }
}

// The opening marker must end in a plain line feed, yet a carriage return after the id is trimmed.
// An empty id line is passed over for a later one. In not_utf8 the bad byte sits after the closing
// marker, and still the whole file is left out.
INSTANTIATE_TEST_SUITE_P(
    Files, NoteIndex,
    ::testing::Values(IndexCase{"renamed_by_the_user", "My own name.md", "---\nvorn_id: X\n---\nbody", "X"},
                      IndexCase{"value_trimmed", "a.md", "---\ntitle: t\nvorn_id:   X  \n---\n", "X"},
                      IndexCase{"empty_value_then_real", "a.md", "---\nvorn_id:\nvorn_id: X\n---\n", "X"},
                      IndexCase{"crlf_front_matter", "a.md", "---\r\nvorn_id: X\r\n---\r\n", std::nullopt},
                      IndexCase{"crlf_inside_block", "a.md", "---\nvorn_id: X\r\ntitle: t\n---\n", "X"},
                      IndexCase{"upper_case_extension", "Note.MD", "---\nvorn_id: X\n---\n", std::nullopt},
                      IndexCase{"not_markdown", "a.txt", "---\nvorn_id: X\n---\n", std::nullopt},
                      IndexCase{"no_closing_marker", "a.md", "---\nvorn_id: X\n", std::nullopt},
                      IndexCase{"not_utf8", "a.md", "---\nvorn_id: X\n---\n\xff", std::nullopt},
                      IndexCase{"no_id_line", "a.md", "---\ntitle: t\n---\n", std::nullopt},
                      IndexCase{"in_a_subfolder", "sub/a.md", "---\nvorn_id: X\n---\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(Notes, AMissingVaultHasNoNotesAndAnUnreadableOneFails) {
  auto index = index_vault_notes(store);
  ASSERT_TRUE(index);
  EXPECT_TRUE((*index)->empty());
  // Takes the vault's own path, which works only while the lookup above has not created a folder
  // there.
  write_text(vault(), "a file where the vault goes");
  EXPECT_EQ(index_vault_notes(store).error(), "read vault dir: Not a directory (os error 20)");
}

TEST_F(Notes, DeletingRemovesOnlyTheNote) {
  ASSERT_TRUE(write_vault_note(store, "n", weekly(), "n.mp3", "x"));
  write_text(vault() / "Attachments" / "n.mp3", "mp3");
  ASSERT_TRUE(delete_vault_note(store, weekly().id));
  EXPECT_FALSE(std::filesystem::exists(vault() / "n.md"));
  EXPECT_TRUE(std::filesystem::exists(vault() / "Attachments" / "n.mp3"));
  // A second delete finds no note with this id and still succeeds, so deleting can be repeated.
  EXPECT_TRUE(delete_vault_note(store, weekly().id));
}

TEST_F(Notes, AttachmentsAreCheckedWrittenAndRead) {
  // The zero and 255 bytes show that audio passes through as raw bytes, neither cut at a zero nor
  // treated as text.
  std::vector<uint8_t> audio{'I', 'D', '3', 0, 255};
  ASSERT_TRUE(write_vault_attachment(store, "10:30 sync.mp3", audio));
  EXPECT_EQ(*read_vault_attachment(store, "10:30 sync.mp3"), audio);
  EXPECT_EQ(write_vault_attachment(store, "../x.mp3", audio).error(), "invalid audio filename: ../x.mp3");
  EXPECT_EQ(read_vault_attachment(store, "/etc/passwd").error(), "invalid audio filename: /etc/passwd");
  // The name is acceptable here, so the error comes from opening the file and not from the name
  // check.
  EXPECT_EQ(read_vault_attachment(store, "gone.mp3").error(),
            "read vault audio: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorn::vault
