/*
 * Runs the library commands (list, status, rename, read and open) on real files and checks both
 * the answer and what is left on disk. A recording is a folder with meta.json, whose audio_file
 * names an attachment in the vault, plus a note in the vault or in the folder itself. Renaming has
 * to keep record, note and attachment in agreement, so many tests compare all three after a
 * success, a refusal or a forced failure. Failures and races are staged through the before_write
 * hook and the lock's wait hook.
 */
#include "src/vault/library_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/storage/store_write.h"
#include "src/vault/notes.h"
#include "tests/unit/storage/recording_opener.h"
#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

namespace fs = std::filesystem;
using storage::RecordingStatus;
using testing::meta_of;
using testing::read_text;
using testing::write_text;

class RecordingCommands : public testing::VaultTest {
 protected:
  // A recording with a vault attachment and a vault note, as notes generation leaves it.
  std::filesystem::path add_with_note(const std::string& id, const std::string& created_at, const std::string& base) {
    auto meta = meta_of(id, created_at);
    // The record must hold the same name the attachment is written under, since the audio is found
    // through this field.
    meta.audio_file = base + ".mp3";
    auto folder = add(meta);
    write_text(vault() / "Attachments" / (base + ".mp3"), "audio of " + id);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(write_vault_note(store, base, meta, base + ".mp3", "notes of " + id));
    return folder;
  }
};

TEST_F(RecordingCommands, ListingFollowsTheVaultNotesAndAttachments) {
  add_with_note("a", "2024-05-03T10:00:00Z", "2024-05-03 A");
  auto gone = meta_of("b", "2024-05-02T10:00:00Z");
  gone.audio_file = "2024-05-02 B.mp3";  // removed from Attachments by hand
  add(gone);
  auto bad_name = meta_of("c", "2024-05-01T10:00:00Z");
  // One unusable name costs that recording its audio flag; it must not make the whole listing
  // fail.
  bad_name.audio_file = "../../meta.json";  // a name from disk that leaves the folder
  add(bad_name);

  auto list = list_local_recordings(store);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  // The checks go by position, so they also pin the order a, b, c, which is newest first here.
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_TRUE((*list)[0].has_note);
  EXPECT_TRUE((*list)[0].has_audio);
  EXPECT_FALSE((*list)[1].has_audio);
  EXPECT_FALSE((*list)[1].has_note);
  EXPECT_FALSE((*list)[2].has_audio);
}

// The notes status is worked out from what is there: a stored error without a note gives failed, a
// note in the folder or the vault gives ready, and a recording still being transcribed gives
// pending.
TEST_F(RecordingCommands, StatusReportsNotesFromEitherPlace) {
  auto meta = meta_of("r", "2024-05-01T10:00:00Z");
  meta.notes_error = "model missing";
  auto folder = add(meta);
  auto report = local_recording_status(store, "r");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(json::to_compact(report->to_json()),
            R"({"status":"done","hasTranscript":false,"hasNote":false,"notesStatus":"failed"})");

  write_text(folder / "transcript.md", "t");
  // The record still holds "model missing" at this point, so the reply below shows that an
  // existing note outweighs an old error.
  write_text(folder / "qir-note.md", "n");
  EXPECT_EQ(json::to_compact(local_recording_status(store, "r")->to_json()),
            R"({"status":"done","hasTranscript":true,"hasNote":true,"notesStatus":"ready"})");

  add_with_note("v", "2024-05-02T10:00:00Z", "2024-05-02 V");
  EXPECT_EQ(local_recording_status(store, "v")->notes_status, storage::NotesStatus::kReady);
  add(meta_of("p", "2024-05-03T10:00:00Z", RecordingStatus::kTranscribing));
  EXPECT_EQ(json::to_compact(local_recording_status(store, "p")->to_json()),
            R"({"status":"transcribing","hasTranscript":false,"hasNote":false,"notesStatus":"pending"})");
  // An unknown id is reported with the system's error from reading its record, not as an empty
  // status.
  EXPECT_EQ(local_recording_status(store, "none").error(), "read meta: No such file or directory (os error 2)");
}

struct TitleCase {
  std::string title;
  std::optional<std::string> stored;  // nothing: refused with `error`
  std::string error;
};

// Readable case names in test listings.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.title); }

class RenameTitle : public RecordingCommands, public ::testing::WithParamInterface<TitleCase> {};

// A refused title must leave the record as it was, so the stored title is checked in both
// branches. An accepted one also clears the default mark.
TEST_P(RenameTitle, IsTrimmedAndLimitedToFortyCharacters) {
  auto folder = add(meta_of("r", "2024-05-01T10:00:00Z"));
  auto result = rename_local_recording(store, "r", GetParam().title);
  auto meta = storage::read_recording_meta(folder);
  if (GetParam().stored) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(meta->title, *GetParam().stored);
    EXPECT_FALSE(meta->title_is_default);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().error);
    EXPECT_EQ(meta->title, "Recording r");
  }
}

// Repeats a whole piece, because std::string(n, c) can only repeat a single byte and the cases
// need multi-byte characters.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The limit counts characters after trimming, not bytes: 39 two-byte letters and a four-byte emoji
// are 82 bytes but 40 characters, and pass. The wide blank U+3000 is trimmed like an ordinary one,
// so it cannot make up a title.
INSTANTIATE_TEST_SUITE_P(
    Titles, RenameTitle,
    ::testing::Values(TitleCase{"  Retro  ", "Retro", ""}, TitleCase{"   ", std::nullopt, "title must not be empty"},
                      TitleCase{"\u3000\t", std::nullopt, "title must not be empty"},
                      TitleCase{repeat("\u00e9", 39) + "\U0001F600", repeat("\u00e9", 39) + "\U0001F600", ""},
                      TitleCase{repeat("a", 41), std::nullopt, "title must be 40 characters or fewer"}));

// Both arguments are bad in the first call, which fixes the order of the checks: the title first,
// then the id.
TEST_F(RecordingCommands, ABadTitleIsReportedBeforeABadId) {
  EXPECT_EQ(rename_local_recording(store, "../x", " ").error(), "title must not be empty");
  EXPECT_EQ(rename_local_recording(store, "../x", "ok").error(), "invalid recording id: ../x");
}

// The new name keeps the date and swaps the title, and it must be the same in the record and on
// the attachment. The contents move along unchanged.
TEST_F(RecordingCommands, RenamingMovesTheVaultFilesThenStoresTheirName) {
  auto folder = add_with_note("r", "2024-05-01T10:00:00Z", "2024-05-01 Weekly");
  ASSERT_TRUE(rename_local_recording(store, "r", "Retro"));
  auto meta = storage::read_recording_meta(folder);
  EXPECT_EQ(meta->audio_file, "2024-05-01 Retro.mp3");
  EXPECT_EQ(read_text(vault() / "Attachments" / "2024-05-01 Retro.mp3"), "audio of r");
  EXPECT_EQ(**read_vault_note_body(store, "r"), "notes of r");
}

// A recording folder copied whole (a duplicate, a sync tool's conflict copy) keeps a record that
// names the original's attachment. Renaming either of them would move the audio away from the
// other: the rename is refused with nothing moved, and both are listed as they are.
struct SharedAttachment {
  // Used as the test's name, so it must be unique and hold only letters, digits and underscores.
  std::string name;
  std::string copy_folder;  // the copy's folder
  std::string copy_id;      // the id its record holds
  std::string renamed;      // the recording the rename is asked for
};
void PrintTo(const SharedAttachment& c, std::ostream* os) { *os << c.name; }

class ARecordNamingAnotherRecordingsAttachment : public RecordingCommands,
                                                 public ::testing::WithParamInterface<SharedAttachment> {};

TEST_P(ARecordNamingAnotherRecordingsAttachment, IsRefusedAtRenameAndListedAsItIs) {
  const SharedAttachment& c = GetParam();
  auto original = add_with_note("r", "2024-05-01T10:00:00Z", "2024-05-01 Weekly");
  const fs::path copy = folder_of(c.copy_folder);
  fs::create_directories(copy);
  auto copied = storage::read_recording_meta(original);
  ASSERT_TRUE(copied) << copied.error();
  // Only the id may differ from the original; audio_file stays the same and so makes the two
  // records share one attachment.
  copied->id = c.copy_id;
  ASSERT_TRUE(storage::write_recording_meta(copy, *copied));
  // Both records are kept as raw text, so that even a rewrite with equal values but another layout
  // would be noticed.
  const std::string before_original = read_text(original / "meta.json");
  const std::string before_copy = read_text(copy / "meta.json");
  // Both records must be listed before the rename, which rules out an unreadable copy as the cause
  // of the refusal.
  auto listed_before = list_local_recordings(store);
  ASSERT_TRUE(listed_before) << listed_before.error();
  ASSERT_EQ(listed_before->size(), 2u);

  auto result = rename_local_recording(store, c.renamed, "Retro");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "rename attachment: 2024-05-01 Weekly.mp3 is the audio of 2 recordings; nothing was renamed");
  EXPECT_EQ(read_text(vault() / "Attachments" / "2024-05-01 Weekly.mp3"), "audio of r");
  EXPECT_FALSE(fs::exists(vault() / "Attachments" / "2024-05-01 Retro.mp3"));
  EXPECT_TRUE(fs::exists(vault() / "2024-05-01 Weekly.md"));
  EXPECT_FALSE(fs::exists(vault() / "2024-05-01 Retro.md"));
  EXPECT_EQ(read_text(original / "meta.json"), before_original);
  EXPECT_EQ(read_text(copy / "meta.json"), before_copy);

  auto listed = list_local_recordings(store);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& r : *listed) {
    EXPECT_EQ(r.title, "Recording r");
    EXPECT_TRUE(r.has_audio) << r.id;
    EXPECT_EQ(r.audio_file, "2024-05-01 Weekly.mp3");
  }
}

// The three rows cover a copy that kept the id under another folder name, a copy with its own id
// that is renamed itself, and the original renamed while such a copy exists. The refusal has to be
// the same from each side.
INSTANTIATE_TEST_SUITE_P(Copies, ARecordNamingAnotherRecordingsAttachment,
                         ::testing::Values(SharedAttachment{"conflict_copy_renamed", "r (conflict copy)", "r", "r"},
                                           SharedAttachment{"other_id_renamed", "s", "s", "s"},
                                           SharedAttachment{"original_beside_another_id_renamed", "s", "s", "r"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RecordingCommands, AFailedVaultRenameLeavesTheRecordAsItWas) {
  auto folder = add_with_note("r", "2024-05-01T10:00:00Z", "2024-05-01 Weekly");
  auto before = read_text(folder / "meta.json");
  // Just before the new note is written, a folder takes its place: the note cannot be written.
  before_write = [](const std::filesystem::path& target) {
    // The child makes the folder non-empty, so neither a file renamed onto it nor a plain remove
    // can clear the way.
    if (target.extension() == ".md") std::filesystem::create_directories(target / "inside");
  };
  auto result = rename_local_recording(store, "r", "Retro");
  // The hook outlives the test, so it is cleared before the first assertion that could return
  // early; otherwise later tests would hit it too.
  before_write = nullptr;
  ASSERT_FALSE(result);
  // Only the prefix is compared, as the rest of the message depends on which system call failed.
  EXPECT_TRUE(result.error().starts_with("rename: ")) << result.error();
  EXPECT_EQ(read_text(folder / "meta.json"), before);
  EXPECT_TRUE(std::filesystem::exists(vault() / "Attachments" / "2024-05-01 Weekly.mp3"));
}

// The note and the attachment are renamed before the record is written; when that write
// fails, both are put back, so the record, the note and the attachment still agree.
TEST_F(RecordingCommands, ARenameWhoseRecordCannotBeWrittenPutsTheFilesBack) {
  auto folder = add_with_note("r", "2024-05-01T10:00:00Z", "2024-05-01 Weekly");
  const auto note = vault() / "2024-05-01 Weekly.md";
  const auto meta_file = folder / "meta.json";
  const auto kept = folder / "meta.json.kept";
  const std::string meta_before = read_text(meta_file);
  const std::string note_before = read_text(note);
  // Just before the record is written, a folder takes its place (the record kept aside).
  before_write = [&](const std::filesystem::path& target) {
    // Other writes must go through: the new note has to be in place before the record fails, or
    // there would be nothing to put back.
    if (target != meta_file) return;
    std::filesystem::rename(meta_file, kept);
    std::filesystem::create_directories(meta_file / "inside");
  };
  auto result = rename_local_recording(store, "r", "Retro");
  // Besides affecting later tests, a hook left set would refer to this test's local paths after
  // they are gone.
  before_write = nullptr;
  // The blocking folder has to go first, because a file cannot be renamed onto a folder. After
  // this the record is the one from before the rename and can be compared.
  std::filesystem::remove_all(meta_file);
  std::filesystem::rename(kept, meta_file);

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("rename: ")) << result.error();
  EXPECT_EQ(read_text(meta_file), meta_before);
  EXPECT_EQ(read_text(note), note_before);
  EXPECT_EQ(read_text(vault() / "Attachments" / "2024-05-01 Weekly.mp3"), "audio of r");
  EXPECT_FALSE(std::filesystem::exists(vault() / "2024-05-01 Retro.md"));
  EXPECT_FALSE(std::filesystem::exists(vault() / "Attachments" / "2024-05-01 Retro.mp3"));
  // Reads through the record, which proves that the name it holds leads to the restored
  // attachment.
  auto audio = read_recording_audio(store, "r");
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(std::string(audio->begin(), audio->end()), "audio of r");

  // Nothing was left half-done: the same rename now succeeds.
  ASSERT_TRUE(rename_local_recording(store, "r", "Retro"));
  EXPECT_EQ(storage::read_recording_meta(folder)->audio_file, "2024-05-01 Retro.mp3");
  EXPECT_FALSE(std::filesystem::exists(note));
}

// Planned, a rename changes nothing on the disk: its files change with the record or not at all.
TEST_F(RecordingCommands, APlannedRenameChangesNothing) {
  add_with_note("r", "2024-05-01T10:00:00Z", "2024-05-01 Weekly");
  const auto note = vault() / "2024-05-01 Weekly.md";
  const std::string before = read_text(note);
  // The plan is given the creation time, the present attachment name and the new title, and
  // answers with the names a rename would use: the date followed by "Retro".
  auto planned = plan_note_rename(store, "r", "2024-05-01T10:00:00Z", "2024-05-01 Weekly.mp3", "Retro");
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(planned->new_audio, "2024-05-01 Retro.mp3");
  EXPECT_EQ(planned->new_note, vault() / "2024-05-01 Retro.md");
  EXPECT_EQ(read_text(note), before);
  EXPECT_FALSE(std::filesystem::exists(vault() / "2024-05-01 Retro.md"));
  EXPECT_EQ(read_text(vault() / "Attachments" / "2024-05-01 Weekly.mp3"), "audio of r");
}

TEST_F(RecordingCommands, ARenameRacingAJobKeepsBothChanges) {
  // The job holds the record lock (reading, then writing back its change) while the rename
  // arrives; the rename waits and applies its title to the job's record.
  auto folder = add(meta_of("r", "2024-05-01T10:00:00Z"));
  std::promise<void> rename_waiting;
  // The job is released at the second hook call. If the number of lock calls before the rename
  // waits ever changes, this count must follow, or the job waits for ever or goes on too early.
  // Testing for exactly 2 also matters because set_value throws when called twice.
  int calls = 0;
  store.record_locks().set_wait_hook_for_tests([&](const std::filesystem::path&) {
    if (++calls == 2) rename_waiting.set_value();
  });
  std::thread renamer;
  ASSERT_TRUE(storage::update_recording_meta(
      store.record_locks(), store.environment(), folder, [&](storage::RecordingMeta& meta) {
        // Started inside the callback, when the job already holds the lock and has read the
        // record; started earlier, the rename could finish first and no race would be tested.
        renamer = std::thread([&] { EXPECT_TRUE(rename_local_recording(store, "r", "Retro")); });
        rename_waiting.get_future().wait();
        meta.status = RecordingStatus::kFailed;
        meta.notes_error = "notes failed";
        return ok();
      }));
  // The rename finishes only after the job lets go of the lock, so the record is read after the
  // join. A thread still joinable at its destruction would also end the program.
  renamer.join();
  auto meta = storage::read_recording_meta(folder);
  // The title comes from the rename, the error and status from the job. Had the rename written
  // back a record read before the wait, the job's two values would be lost.
  EXPECT_EQ(meta->title, "Retro");
  EXPECT_EQ(meta->notes_error, "notes failed");
  EXPECT_EQ(meta->status, RecordingStatus::kFailed);
}

TEST_F(RecordingCommands, ReadingTheNoteKindPrefersTheVaultNote) {
  add_with_note("v", "2024-05-01T10:00:00Z", "2024-05-01 V");
  EXPECT_EQ(read_recording_file(store, "v", "note")->value(), "notes of v");
  auto local = add(meta_of("l", "2024-05-02T10:00:00Z"));
  // A missing note is a success without a value, not an error.
  EXPECT_FALSE(read_recording_file(store, "l", "note")->has_value());
  // These 20,000,000 bytes exceed the 16,777,216 at which a transcript is refused.
  std::string large(20'000'000, 'n');  // no cap on this read
  write_text(local / "qir-note.md", large);
  EXPECT_EQ(read_recording_file(store, "l", "note")->value().size(), large.size());
}

TEST_F(RecordingCommands, TheTranscriptReadIsCappedFromItsSize) {
  auto folder = add(meta_of("t", "2024-05-01T10:00:00Z"));
  EXPECT_FALSE(read_recording_file(store, "t", "transcript")->has_value());
  // A transcript of exactly the cap is still read; one byte more is refused, and the message gives
  // the actual size, 16777217.
  write_text(folder / "transcript.md", std::string(kTextReadCap, 'x'));
  EXPECT_EQ(read_recording_file(store, "t", "transcript")->value().size(), kTextReadCap);
  write_text(folder / "transcript.md", std::string(kTextReadCap + 1, 'x'));
  EXPECT_EQ(read_recording_file(store, "t", "transcript").error(), "recording file too large to read: 16777217 bytes");
  // The bytes FF and FE never occur in UTF-8, so the read fails instead of returning altered text.
  write_text(folder / "transcript.md", "\xff\xfe");
  EXPECT_EQ(read_recording_file(store, "t", "transcript").error(),
            "read recording file: stream did not contain valid UTF-8");
}

TEST_F(RecordingCommands, KindsAreComparedExactly) {
  add(meta_of("t", "2024-05-01T10:00:00Z"));
  testing::RecordingOpener opener;
  // Case matters and an empty kind is no default. Reading and opening must refuse the same kinds
  // with the same words.
  for (std::string kind : {"summary", "Note", "TRANSCRIPT", ""}) {
    EXPECT_EQ(read_recording_file(store, "t", kind).error(), "invalid recording file kind: " + kind);
    EXPECT_EQ(open_recording_file(store, opener, "t", kind).error(), "invalid recording file kind: " + kind);
  }
  // The kind is valid here, so the error can only concern the id.
  EXPECT_EQ(read_recording_file(store, "a:b", "note").error(), "invalid recording id: a:b");
}

TEST_F(RecordingCommands, OpeningHandsThePathToTheOpener) {
  auto folder = add_with_note("v", "2024-05-01T10:00:00Z", "2024-05-01 V");
  testing::RecordingOpener opener;
  // A missing file is reported before the opener is asked; the list of calls below has no entry
  // for this attempt.
  EXPECT_EQ(open_recording_file(store, opener, "v", "transcript").error(),
            "recording file not found: " + (folder / "transcript.md").string());
  ASSERT_TRUE(open_recording_file(store, opener, "v", "note"));
  write_text(folder / "transcript.md", "t");
  ASSERT_TRUE(open_recording_file(store, opener, "v", "transcript"));
  EXPECT_EQ(opener.calls, (std::vector<std::string>{"open " + (vault() / "2024-05-01 V.md").string(),
                                                    "open " + (folder / "transcript.md").string()}));
  // The opener's own message reaches the caller unchanged, without a prefix.
  opener.failure = "No application is associated with this file";
  EXPECT_EQ(open_recording_file(store, opener, "v", "note").error(), "No application is associated with this file");
}

}  // namespace
}  // namespace vorn::vault
