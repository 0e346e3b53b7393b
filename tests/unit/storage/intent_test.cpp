// Changes of several files through an intent record: nothing shows before the commit, a
// failed commit takes back what it can, and the next start completes exactly the steps a
// killed process had not taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/atomic_write.h"
#include "src/storage/intent.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The recording's record before and after a re-titling: a step may move an attachment only
// when the recording's record names it.
const std::string kOldMeta = R"({"id": "r", "title": "Old", "createdAt": "2024-05-01T10:00:00Z", )"
                             R"("durationSeconds": 1, "status": "done", "audioFile": "Old.mp3"})";
const std::string kNewMeta = R"({"id": "r", "title": "New", "createdAt": "2024-05-01T10:00:00Z", )"
                             R"("durationSeconds": 1, "status": "done", "audioFile": "New.mp3"})";
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class IntentChange : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    fs::create_directories(attachments());
    write_text(folder() / "meta.json", kOldMeta);
    write_text(attachments() / "Old.mp3", "audio");
    auto begun = Intent::begin(folder(), Job::kRename);
    ASSERT_TRUE(begun) << begun.error();
    intent.emplace(std::move(*begun));
  }
  fs::path vault() const { return root.path() / "vault"; }
  fs::path folder() const { return vault() / ".vorn" / "recordings" / "r"; }
  fs::path attachments() const { return vault() / "Attachments"; }
  std::vector<std::string> files_in_folder() {
    std::vector<std::string> names;
    for (const auto& name : names_in(folder())) {
      if (!is_intent_name(name)) names.push_back(name);
    }
    return names;
  }
  // What the record on disk says now.
  IntentRecord on_disk() {
    auto read = Intent::read(intent->path());
    EXPECT_TRUE(read) << read.error();
    return read ? read->record() : IntentRecord{};
  }
  // A rename with its record, as a re-titling makes it.
  void plan_rename(Change& change) {
    ASSERT_TRUE(change.move(attachments() / "Old.mp3", attachments() / "New.mp3"));
    ASSERT_TRUE(change.write(folder() / "meta.json", kNewMeta));
  }

  TempDir root;
  Environment env = Environment::fixed({});
  std::optional<Intent> intent;
};

TEST_F(IntentChange, NothingShowsBeforeTheCommitAndEverythingAfterIt) {
  {
    Change change(env, *intent);
    plan_rename(change);
    EXPECT_EQ(read_text(folder() / "meta.json"), kOldMeta);
    EXPECT_TRUE(fs::exists(attachments() / "Old.mp3"));
    ASSERT_TRUE(change.commit(Job::kNotes));
  }
  EXPECT_EQ(read_text(folder() / "meta.json"), kNewMeta);
  EXPECT_THAT(names_in(attachments()), ElementsAre("New.mp3"));
  EXPECT_THAT(files_in_folder(), ElementsAre("meta.json"));
  auto record = on_disk();
  EXPECT_EQ(record.job, Job::kNotes);
  ASSERT_EQ(record.steps.size(), 2u);
  EXPECT_EQ(record.steps[0].from, "Attachments/Old.mp3");
  EXPECT_EQ(record.steps[0].to, "Attachments/New.mp3");
  EXPECT_EQ(record.steps[1].to, ".vorn/recordings/r/meta.json");
  intent->finish();
  EXPECT_THAT(names_in(folder()), ElementsAre("meta.json"));
}

TEST_F(IntentChange, AChangeNeverCommittedLeavesNoFile) {
  {
    Change change(env, *intent);
    plan_rename(change);
  }
  EXPECT_THAT(files_in_folder(), ElementsAre("meta.json"));
  EXPECT_EQ(read_text(folder() / "meta.json"), kOldMeta);
  EXPECT_THAT(names_in(attachments()), ElementsAre("Old.mp3"));
}

TEST_F(IntentChange, AFailureAfterAMoveTakesTheMoveBack) {
  Change change(env, *intent);
  plan_rename(change);
  // The record's new file cannot take its place: a folder stands there.
  fs::rename(folder() / "meta.json", folder() / "kept");
  fs::create_directories(folder() / "meta.json" / "inside");
  auto committed = change.commit();
  ASSERT_FALSE(committed);
  EXPECT_THAT(committed.error(), ::testing::StartsWith("rename: "));
  EXPECT_THAT(names_in(attachments()), ElementsAre("Old.mp3"));
  EXPECT_TRUE(on_disk().steps.empty()) << "the record still lists steps that were taken back";
  EXPECT_FALSE(intent->held());
  EXPECT_THAT(files_in_folder(), ElementsAre("kept", "meta.json"));
}

TEST_F(IntentChange, AFailureAfterAReplacementIsLeftForTheNextStart) {
  {
    Change change(env, *intent);
    ASSERT_TRUE(change.write(folder() / "meta.json", kNewMeta));
    ASSERT_TRUE(change.move(attachments() / "Old.mp3", attachments() / "New.mp3"));
    write_text(attachments() / "New.mp3", "someone else's");  // the move never replaces it
    auto committed = change.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "rename: File exists (os error 17)");
  }
  EXPECT_TRUE(intent->held());
  intent->finish();  // kept: the record still stands for the change
  EXPECT_EQ(on_disk().steps.size(), 2u);

  // The next start, once the name is free: only the step not yet taken happens.
  fs::remove(attachments() / "New.mp3");
  auto found = Intent::read(intent->path());
  ASSERT_TRUE(found);
  EXPECT_TRUE(redo_steps(*found));
  EXPECT_EQ(read_text(folder() / "meta.json"), kNewMeta);
  EXPECT_THAT(names_in(attachments()), ElementsAre("New.mp3"));
  EXPECT_EQ(read_text(attachments() / "New.mp3"), "audio");
}

TEST_F(IntentChange, TheNextStartTakesOnlyTheStepsAKilledProcessHadNotTaken) {
  // A commit killed after its first step: the record lists both steps, the first is done.
  auto temp = write_temp_sibling(folder() / "meta.json", kNewMeta);
  ASSERT_TRUE(temp);
  IntentRecord record{Job::kRename, std::nullopt, {}};
  record.steps.push_back(
      {IntentStep::Op::kMove, "Attachments/Old.mp3", "Attachments/New.mp3", *file_identity(attachments() / "Old.mp3")});
  record.steps.push_back({IntentStep::Op::kReplace, temp->lexically_relative(vault()).string(),
                          ".vorn/recordings/r/meta.json", *file_identity(*temp)});
  ASSERT_TRUE(intent->write(record));
  fs::rename(attachments() / "Old.mp3", attachments() / "New.mp3");

  auto found = Intent::read(intent->path());
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(redo_steps(*found));
  EXPECT_EQ(read_text(folder() / "meta.json"), kNewMeta);
  EXPECT_THAT(names_in(attachments()), ElementsAre("New.mp3"));
  // Done again, it changes nothing, even when another file took the old name since.
  write_text(attachments() / "Old.mp3", "another recording's");
  EXPECT_TRUE(redo_steps(*found));
  EXPECT_EQ(read_text(attachments() / "Old.mp3"), "another recording's");
  EXPECT_EQ(read_text(attachments() / "New.mp3"), "audio");
}

TEST_F(IntentChange, AStepTheNextStartCannotTakeDropsTheStepsAfterIt) {
  // A re-titling killed before its first step, whose new name another recording took since:
  // the record must not come to name that recording's audio.
  IntentRecord record{Job::kRename, std::nullopt, {}};
  auto temp = write_temp_sibling(folder() / "meta.json", kNewMeta);
  ASSERT_TRUE(temp);
  record.steps.push_back(
      {IntentStep::Op::kMove, "Attachments/Old.mp3", "Attachments/New.mp3", *file_identity(attachments() / "Old.mp3")});
  record.steps.push_back({IntentStep::Op::kReplace, temp->lexically_relative(vault()).string(),
                          ".vorn/recordings/r/meta.json", *file_identity(*temp)});
  ASSERT_TRUE(intent->write(record));
  write_text(attachments() / "New.mp3", "another recording's");

  EXPECT_TRUE(redo_steps(*Intent::read(intent->path())));
  EXPECT_EQ(read_text(folder() / "meta.json"), kOldMeta);
  EXPECT_EQ(read_text(attachments() / "Old.mp3"), "audio");
  EXPECT_EQ(read_text(attachments() / "New.mp3"), "another recording's");
}

TEST_F(IntentChange, TheNextStartRemovesOnlyTheFileTheRecordNames) {
  write_text(vault() / "Old.md", "old note");
  IntentRecord record{Job::kRename, std::nullopt, {}};
  record.steps.push_back({IntentStep::Op::kRemove, "Old.md", "", *file_identity(vault() / "Old.md")});
  ASSERT_TRUE(intent->write(record));
  // The note went as planned, and another file of that name came since.
  fs::remove(vault() / "Old.md");
  write_text(vault() / "Old.md", "another note, a little longer");
  EXPECT_TRUE(redo_steps(*Intent::read(intent->path())));
  EXPECT_EQ(read_text(vault() / "Old.md"), "another note, a little longer");
}

// The places a record's steps may name: the own folder, Attachments, the vault's notes and,
// for an append that names its clip, the clip's own recording (never a removal there).
TEST_F(IntentChange, StepsMayNameOnlyThePlacesTheirJobWrites) {
  struct Case {
    Job job;
    IntentStep::Op op;
    std::string from, to;
    bool allowed;
  };
  const auto kMove = IntentStep::Op::kMove;
  const auto kRemove = IntentStep::Op::kRemove;
  const Case cases[] = {
      {Job::kRename, kMove, "Attachments/Old.mp3", "Attachments/New.mp3", true},
      {Job::kRename, kMove, ".vorn/recordings/r/.meta.json.0123456789abcdef.tmp", ".vorn/recordings/r/meta.json", true},
      {Job::kRename, kRemove, "Old.md", "", true},
      {Job::kRename, kRemove, ".Old.md.0123456789abcdef.tmp", "", true},
      {Job::kAppend, kMove, ".vorn/recordings/r/append-clip.mp3", ".vorn/recordings/2024-05-01T10-33-00Z/recording.mp3",
       true},
      {Job::kAppend, kRemove, ".vorn/recordings/2024-05-01T10-33-00Z/recording.mp3", "", false},
      {Job::kRename, kMove, ".vorn/recordings/r/append-clip.mp3", ".vorn/recordings/2024-05-01T10-33-00Z/recording.mp3",
       false},
      {Job::kRename, kRemove, "notes.txt", "", false},
      {Job::kRename, kRemove, ".obsidian", "", false},
      {Job::kRename, kRemove, "Attachments/sub/a.mp3", "", false},
      {Job::kRename, kRemove, "Attachments//a.mp3", "", false},
      {Job::kRename, kRemove, "./Old.md", "", false},
      {Job::kRename, kRemove, ".vorn/recordings/r/../r/meta.json", "", false},
      {Job::kRename, kMove, "Attachments/Old.mp3", "/tmp/New.mp3", false},
      {Job::kRename, kRemove, "", "", false},
  };
  for (const Case& c : cases) {
    std::optional<ClipInfo> clip;
    if (c.job == Job::kAppend) clip = ClipInfo{"Clip", "2024-05-01T10:33:00Z", 60};
    ASSERT_TRUE(intent->write(IntentRecord{c.job, clip, {{c.op, c.from, c.to, {}}}}));
    auto read = Intent::read(intent->path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(bool(read->check()), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(IntentRecordFile, ReadsBackWhatWasWritten) {
  TempDir root;
  fs::path folder = root.path() / "vault" / ".vorn" / "recordings" / "r";
  fs::create_directories(folder);
  auto begun = Intent::begin(folder, Job::kAppend, ClipInfo{"Clip \"1\"", "2024-05-01T10:30:00Z", 60});
  ASSERT_TRUE(begun);
  EXPECT_TRUE(is_intent_name(begun->path().filename().string()));
  EXPECT_EQ(intent_records_in(folder), std::vector<fs::path>{begun->path()});
  auto read = Intent::read(begun->path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->job(), Job::kAppend);
  ASSERT_TRUE(read->record().clip);
  EXPECT_EQ(read->record().clip->title, "Clip \"1\"");
  EXPECT_EQ(read->record().clip->duration_seconds, 60u);
  EXPECT_EQ(read->vault(), root.path() / "vault");
  write_text(begun->path(), "{\"job\": \"later\"}");
  EXPECT_THAT(Intent::read(begun->path()).error(), ::testing::StartsWith("parse intent: unknown variant `later`"));
}

}  // namespace
}  // namespace vorn::storage
