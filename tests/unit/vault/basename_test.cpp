/*
 * Checks how a note's file name is made from its creation time and title. sanitize_basename cleans
 * a text, note_basename joins date and title within a byte limit, and unique_basename adds a
 * number when the vault already uses the name. The results are also put through the storage
 * layer's own name checks, because a name refused there could not be stored.
 */
#include "src/vault/basename.h"

#include <gtest/gtest.h>

#include "src/storage/names.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::vault {
namespace {

struct SanitizeCase {
  std::string input;
  std::string expected;
};

// Readable case names in test listings.
void PrintTo(const SanitizeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(Sanitize, MakesATextSafeForFileNames) { EXPECT_EQ(sanitize_basename(GetParam().input), GetParam().expected); }

// Forbidden and control characters are dropped and white space shrinks to one blank. Full stops go
// in pairs, so three leave one and four leave none. The pairs are judged after the other removals:
// ".:." first becomes ".." and then nothing.
INSTANTIATE_TEST_SUITE_P(Examples, Sanitize,
                         ::testing::Values(SanitizeCase{"Q3 plan: review / sign-off?", "Q3 plan review sign-off"},
                                           SanitizeCase{"Notes...final", "Notes.final"}, SanitizeCase{".:.", ""},
                                           SanitizeCase{"...", "."}, SanitizeCase{"....", ""},
                                           SanitizeCase{".....", "."}, SanitizeCase{"  a\t\u3000b  ", "a b"},
                                           SanitizeCase{"Caf\u00e9 #1 [x]", "Caf\u00e9 #1 [x]"},
                                           SanitizeCase{"a\x01"
                                                        "b\u0085c",
                                                        "abc"},
                                           SanitizeCase{"<*|\\\">", ""}));

struct BasenameCase {
  std::string created_at;
  std::string title;
  std::string expected;
};

// Readable case names in test listings.
void PrintTo(const BasenameCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.created_at + " " + c.title); }

class NoteBasename : public ::testing::TestWithParam<BasenameCase> {};

TEST_P(NoteBasename, IsTheDateAndTheTitle) {
  EXPECT_EQ(note_basename(GetParam().created_at, GetParam().title, "2024-05-01T10-30-00Z"), GetParam().expected);
}

// The date is taken as written, without conversion: 23:30 at -07:00 is already 2 May in UTC but
// stays 1 May. A title with nothing usable left is replaced by the id, and a date in another form
// is only cleaned.
INSTANTIATE_TEST_SUITE_P(
    Examples, NoteBasename,
    ::testing::Values(BasenameCase{"2024-05-01T23:30:00-07:00", "Weekly sync", "2024-05-01 Weekly sync"},
                      BasenameCase{"2024-05-01T10:30:00.123Z", "  ?? ", "2024-05-01 2024-05-01T10-30-00Z"},
                      BasenameCase{"01/05/2024 10:30", "Standup", "01052024 Standup"},
                      BasenameCase{"soon", "Standup", "soon Standup"},
                      // A title ending in a full stop would give "..md" and "..mp3", names the store refuses.
                      BasenameCase{"2024-05-01T10:30:00Z", "Release 1.", "2024-05-01 Release 1"},
                      BasenameCase{"2024-05-01T10:30:00Z", ".", "2024-05-01 2024-05-01T10-30-00Z"}));

TEST(NoteBasenameCap, CutsALongTitleOnACharacterBoundary) {
  // 100 two-byte characters: the title alone is 200 bytes.
  std::string title;
  for (int i = 0; i < 100; ++i) title += "\u00e9";
  std::string base = note_basename("2024-05-01T10:30:00Z", title, "id");
  EXPECT_LE(base.size(), kMaxBasenameBytes);
  // With two-byte characters, backing off to a boundary costs at most one byte.
  EXPECT_GE(base.size(), kMaxBasenameBytes - 1);
  EXPECT_TRUE(base.starts_with("2024-05-01 \u00e9"));
  // Date and space take 11 bytes, so the cut falls inside a character and backs off to 149.
  EXPECT_EQ(base.size(), 149u);
  // The 138 bytes are 69 whole characters; a 70th would bring the name to 151 bytes.
  EXPECT_EQ(base.substr(11), std::string(title.substr(0, 138)));
  EXPECT_TRUE(storage::validate_audio_filename(base + ".mp3"));
  EXPECT_TRUE(storage::validate_note_basename(base));
}

TEST(NoteBasenameCap, ACutNeverLeavesATrailingSpaceOrFullStop) {
  std::string title(138, 'a');
  // The closing z keeps the blanks and stops away from the title's end, so it is the cut that
  // exposes them and they must be trimmed after it.
  title += " . . . . . . . . . .z";
  std::string base = note_basename("2024-05-01T10:30:00Z", title, "id");
  EXPECT_EQ(base, "2024-05-01 " + std::string(138, 'a'));
}

// Numbering starts at 2, and a name is taken when either its note or its .mp3 attachment exists.
TEST(UniqueBasename, AddsTheFirstFreeNumber) {
  testing::TempDir vault;
  EXPECT_EQ(unique_basename(vault.path(), "2024-05-01 Weekly sync"), "2024-05-01 Weekly sync");
  testing::write_text(vault / "2024-05-01 Weekly sync.md", "note");
  EXPECT_EQ(unique_basename(vault.path(), "2024-05-01 Weekly sync"), "2024-05-01 Weekly sync (2)");
  std::filesystem::create_directories(vault / "Attachments" / "2024-05-01 Weekly sync (2).mp3");  // a folder counts
  EXPECT_EQ(unique_basename(vault.path(), "2024-05-01 Weekly sync"), "2024-05-01 Weekly sync (3)");
}

}  // namespace
}  // namespace vorn::vault
