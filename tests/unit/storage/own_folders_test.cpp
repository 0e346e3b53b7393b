// Links the program did not make are never written through: the folders of its own making
// inside the vault (and those a writer names below its base) must be real folders, a file is
// never opened through a link, and the store's writes get the rule without asking for it.
#include "src/storage/own_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/storage/environment.h"
#include "src/storage/intent.h"
#include "src/storage/records.h"
#include "src/storage/store_write.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sets a folder outside the vault, holding a file with known text, against a vault with a real
// .vorn/recordings. A write that slips through a link shows up as a change in outside(). The
// recording folder itself is not made here, so that a test can put either a link or a real folder
// in its place.
class OwnFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(outside());
    write_text(outside() / "meta.json", "theirs");
    fs::create_directories(vault() / ".vorn" / "recordings");
  }
  fs::path vault() const { return root.path() / "vault"; }
  fs::path outside() const { return root.path() / "outside"; }
  fs::path folder() const { return vault() / ".vorn" / "recordings" / "2024-05-01T10-30-00Z"; }

  TempDir root;
};

TEST_F(OwnFolders, NoWriteOfTheStoreGoesThroughALinkInThePlaceOfARecordingFolder) {
  fs::create_directory_symlink(outside(), folder());
  // The message names the link itself, not the file that was to be written below it.
  const std::string refused = folder().string() + " is a link, not a folder";
  Environment env = Environment::fixed({});
  EXPECT_EQ(env.write_file(folder() / "meta.json", "ours").error(), refused);
  // This call passes a path and no vault, so the rule has to work from the path alone.
  EXPECT_EQ(write_file_atomic(folder() / "segments.json", "ours").error(), refused);
  EXPECT_EQ(write_recording_meta(env, folder(), RecordingMeta{}).error(), refused);
  EXPECT_EQ(Intent::begin(folder(), Job::kFinalize).error(), refused);
  // The refusal takes the place of the braces in the caller's text, so the caller's prefix comes
  // first.
  EXPECT_EQ(make_own_dirs(vault(), fs::path(".vorn") / "recordings" / folder().filename(), "create recording dir: {}")
                .error(),
            "create recording dir: " + refused);
  EXPECT_EQ(read_text(outside() / "meta.json"), "theirs");
  // The text above shows that their file was not replaced; the listing shows that no
  // segments.json, intent record or temporary file was left beside it.
  EXPECT_THAT(names_in(outside()), ::testing::ElementsAre("meta.json"));
}

TEST_F(OwnFolders, TheHiddenFolderItselfMayNotBeALink) {
  // SetUp made a real folder here, which has to go before a link can take its name.
  fs::remove_all(vault() / ".vorn");
  fs::create_directory_symlink(outside(), vault() / ".vorn");
  // The folders recordings/x do not exist behind the link either, yet the error is about the link:
  // it is found before the missing folders matter.
  EXPECT_EQ(write_file_atomic(vault() / ".vorn" / "recordings" / "x" / "meta.json", "ours").error(),
            (vault() / ".vorn").string() + " is a link, not a folder");
  EXPECT_THAT(make_own_dirs(vault(), ".vorn/recordings", "{}").error(), EndsWith("is a link, not a folder"));
  EXPECT_THAT(names_in(outside()), ::testing::ElementsAre("meta.json"));
}

TEST_F(OwnFolders, TheFoldersTheUserChoseMayBeLinks) {
  // The vault folder itself and its Attachments and notes, linked on purpose.
  fs::create_directories(outside() / "vault");
  fs::create_directory_symlink(outside() / "vault", root.path() / "linked-vault");
  const fs::path linked = root.path() / "linked-vault";
  fs::create_directory_symlink(outside(), linked / "Attachments");
  // The base may be a link; the rule starts with the folders below it.
  ASSERT_TRUE(make_own_dirs(linked, ".vorn/recordings/r", "{}"));
  EXPECT_TRUE(write_file_atomic(linked / ".vorn" / "recordings" / "r" / "meta.json", "ours"));
  EXPECT_TRUE(write_file_atomic(linked / "Attachments" / "a.mp3", "audio"));
  EXPECT_TRUE(write_file_atomic(linked / "Note.md", "note"));
  // Read by the real path, to show that the write went through the vault's link and landed in its
  // target.
  EXPECT_EQ(read_text(outside() / "vault" / ".vorn" / "recordings" / "r" / "meta.json"), "ours");
  EXPECT_EQ(read_text(outside() / "a.mp3"), "audio");
}

TEST_F(OwnFolders, AFileIsNeverOpenedThroughALink) {
  fs::create_directories(folder());
  fs::create_symlink(outside() / "meta.json", folder() / "draft.json");
  // The flags say nothing about links, so the refusal comes from open_for_write itself. With
  // O_TRUNC, a followed link would have emptied their file, which the read below would show.
  auto opened = open_for_write(vault(), folder() / "draft.json", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(outside() / "meta.json"), "theirs");
  // A writer of its own base gets the folder rule too.
  fs::create_directory_symlink(outside(), vault() / "drafts");
  // The folder drafts lies outside .vorn, but below the base given here, and that is enough to
  // have it checked.
  EXPECT_THAT(open_for_write(vault(), vault() / "drafts" / "new.json", O_WRONLY | O_CREAT).error(),
              EndsWith("drafts is a link, not a folder"));
  // A path outside the base is an error, rather than a path with no folders to check.
  EXPECT_THAT(check_own_folders(vault(), root.path() / "elsewhere").error(),
              EndsWith(" is not inside " + vault().string()));
  // A real place works.
  auto fresh = open_for_write(vault(), folder() / "fresh.json", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_GE(fresh->get(), 0);
}

}  // namespace
}  // namespace vorn::storage
