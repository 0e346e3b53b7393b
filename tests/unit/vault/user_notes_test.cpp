/*
 * Checks what a page can read and write for one recording: its audio, the user's own note and the
 * note's title. The cases put files straight into the vault or the recording's folder, call the
 * command and compare the bytes or the whole error text. Audio needs a record, which decides
 * between a named attachment and the local recording.mp3. Notes and titles need only a valid id,
 * and writing one makes the folder.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/vault/library_commands.h"
#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

using testing::meta_of;
using testing::read_text;
using testing::write_text;

class UserFiles : public testing::VaultTest {};

// Built from iterators, so zero bytes are kept.
std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(UserFiles, AudioComesFromTheAttachmentTheRecordNames) {
  auto meta = meta_of("a", "2024-05-01T10:00:00Z");
  meta.audio_file = "2024-05-01 A.mp3";
  auto folder = add(meta);
  // Present while the attachment is still missing, so a silent fallback would show up as a
  // successful read.
  write_text(folder / "recording.mp3", "local copy");
  // No fallback to the local copy when the attachment is gone.
  EXPECT_EQ(read_recording_audio(store, "a").error(), "read recording audio: No such file or directory (os error 2)");
  // The length is given because the text holds a zero byte and would otherwise end after "ID3".
  // The last byte is not valid UTF-8, so this also shows that audio comes back as raw bytes.
  write_text(vault() / "Attachments" / "2024-05-01 A.mp3", std::string("ID3\0\xff", 5));
  EXPECT_EQ(text_of(*read_recording_audio(store, "a")), std::string("ID3\0\xff", 5));

  // This record names no attachment, so the local file is the one to read.
  auto local = add(meta_of("b", "2024-05-02T10:00:00Z"));
  write_text(local / "recording.mp3", "local audio");
  EXPECT_EQ(text_of(*read_recording_audio(store, "b")), "local audio");
}

TEST_F(UserFiles, AnAttachmentNameFromDiskIsCheckedLikeOneFromThePage) {
  // The absolute path in the list names this existing file, so the refusal has to come from the
  // name and not from a failed open.
  write_text(root / "secret.txt", "not audio");
  for (std::string bad :
       std::vector<std::string>{"../../../secret.txt", (root / "secret.txt").string(), ".", "a\x01.mp3"}) {
    auto meta = meta_of("a", "2024-05-01T10:00:00Z");
    // Put straight into the record, as a damaged or edited one on disk might have it.
    meta.audio_file = bad;
    add(meta);
    auto audio = read_recording_audio(store, "a");
    ASSERT_FALSE(audio) << bad;
    EXPECT_EQ(audio.error(), "invalid audio filename: " + bad);
  }
}

TEST_F(UserFiles, AudioOverTheCapIsRefusedFromItsSize) {
  auto folder = add(meta_of("a", "2024-05-01T10:00:00Z"));
  // A sparse file: its size says more than a gigabyte, it takes no disk.
  int fd = ::open((folder / "recording.mp3").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // One byte over the cap of 1,073,741,824 bytes (1 GiB).
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kAudioReadCap + 1)), 0);
  ::close(fd);
  EXPECT_EQ(read_recording_audio(store, "a").error(), "recording audio too large to play: 1073741825 bytes");
  EXPECT_EQ(read_recording_audio(store, "x..y").error(), "invalid recording id: x..y");
  // The id is valid here, so the call gets as far as the record and fails there.
  EXPECT_EQ(read_recording_audio(store, "missing").error(), "read meta: No such file or directory (os error 2)");
}

TEST_F(UserFiles, TheUserNoteRoundTripsWithinItsCaps) {
  // A note that was never written reads as empty text, not as an error.
  EXPECT_EQ(*read_recording_note(store, "new"), "");
  ASSERT_TRUE(write_recording_note(store, "new", "# Mine\n\n\xc3\xa9"));
  EXPECT_EQ(*read_recording_note(store, "new"), "# Mine\n\n\xc3\xa9");
  EXPECT_EQ(read_text(folder_of("new") / "user-note.md"), "# Mine\n\n\xc3\xa9");
  // The folder made for the note has no record, so it is no recording.
  EXPECT_TRUE(list_local_recordings(store)->empty());

  // Exactly 16,777,216 bytes (16 MiB): the cap itself is still allowed, for writing and for
  // reading.
  std::string at_cap(kNoteWriteCap, 'x');
  ASSERT_TRUE(write_recording_note(store, "new", at_cap));
  EXPECT_EQ(read_recording_note(store, "new")->size(), kNoteWriteCap);
  // The size check comes before the id check.
  EXPECT_EQ(write_recording_note(store, "a/b", at_cap + "x").error(),
            "recording note too large to write: 16777217 bytes");
  // The same bad id with a short text now gets the id error.
  EXPECT_EQ(write_recording_note(store, "a/b", "x").error(), "invalid recording id: a/b");

  // Written around the command, which would refuse it, so that the cap on reading is tested by
  // itself.
  write_text(folder_of("new") / "user-note.md", at_cap + "x");
  EXPECT_EQ(read_recording_note(store, "new").error(), "recording note too large to read: 16777217 bytes");
  // The first byte of a two-byte character without its second. The read fails instead of returning
  // repaired text.
  write_text(folder_of("new") / "user-note.md", "\xc3");
  EXPECT_EQ(read_recording_note(store, "new").error(), "read recording note: stream did not contain valid UTF-8");
}

TEST_F(UserFiles, TheNoteTitleIsStoredExactly) {
  EXPECT_EQ(*read_recording_note_title(store, "r"), "");
  // The spaces at both ends must survive, so the title may not be trimmed on the way in or out.
  ASSERT_TRUE(write_recording_note_title(store, "r", "  spaced title  "));
  EXPECT_EQ(*read_recording_note_title(store, "r"), "  spaced title  ");
  // An empty title is a valid value to store.
  ASSERT_TRUE(write_recording_note_title(store, "r", ""));
  EXPECT_EQ(read_text(folder_of("r") / "user-note-title.txt"), "");
  EXPECT_EQ(read_recording_note_title(store, "a:b").error(), "invalid recording id: a:b");
}

TEST_F(UserFiles, AFolderThatCannotBeMadeIsReported) {
  // With a file in place of the recordings folder, no recording's folder can be made, and both
  // commands report it with the same text.
  write_text(hidden() / "recordings", "a file where the recordings go");
  EXPECT_EQ(write_recording_note(store, "r", "x").error(), "create recording note dir: Not a directory (os error 20)");
  EXPECT_EQ(write_recording_note_title(store, "r", "x").error(),
            "create recording note dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorn::vault
