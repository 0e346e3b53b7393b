// The vault as outside input (synced, shared, edited by hand): a record planted in a
// recording folder whose steps name files outside the places its job writes is refused
// whole, kept aside and logged once, while a record of the program's own that a kill cut
// short is completed with its one log line; a link planted in the place of a recording
// folder is neither repaired nor written through.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/atomic_write.h"
#include "src/core/log.h"
#include "src/storage/intent.h"
#include "src/storage/records.h"
#include "src/transcribe/recovery.h"
#include "tests/support/log_capture.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The recording in whose folder the parameterized records are planted; kOther is the bystander
// whose files must not change.
constexpr const char* kId = "2024-05-01T10-30-00Z";
constexpr const char* kOther = "2024-05-01T09-00-00Z";
// The ".intent." in this name is what files() looks for to leave such records out of its listing.
constexpr const char* kRecord = ".intent.0123456789abcdef.json";
constexpr const char* kOtherAudio = "2024-05-01 Other.mp3";

// One planted step: its names as the record gives them, made from the test's folders.
struct Planted {
  std::string name;
  std::string op;
  // Functions and not strings, because the parameters are built before a test has its folders.
  std::function<std::string(const fs::path& vault, const fs::path& outside)> from;
  std::function<std::string(const fs::path& vault, const fs::path& outside)> to;  // empty for a removal
  std::string from_file;  // the file whose identity the step gives, relative to the data root
};
void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

// The plain TEST_F cases below use this fixture too; they have no parameter and must not call
// GetParam().
class PlantedIntent : public testing::TranscriberTest, public ::testing::WithParamInterface<Planted> {
 protected:
  // Sets up two recordings, the other one's attachment and note, a note of the user's and files
  // outside the vault. Their differing bytes let files() show a file that was moved or overwritten
  // as well as one that is gone.
  void SetUp() override {
    fs::create_directories(outside());
    write_text(outside() / "victim.txt", "the user's file");
    write_text(outside() / "bashrc", "the user's shell setup");
    write_text(outside() / "secret.txt", "a secret");
    vorn::testing::add_recording(hidden(), vorn::testing::meta_of(kId, "2024-05-01T10:30:00Z"));
    // The source of the replace steps lies in the recording's own folder, so that only their
    // target is out of place.
    write_text(folder_of(kId) / "planted", "echo PLANTED");
    storage::RecordingMeta other = vorn::testing::meta_of(kOther, "2024-05-01T09:00:00Z");
    // This field ties the attachment to the other recording; the note below is tied to it by the
    // vorn_id in its front matter.
    other.audio_file = kOtherAudio;
    vorn::testing::add_recording(hidden(), other);
    write_text(folder_of(kOther) / "recording.mp3", "the other recording's audio");
    fs::create_directories(vault() / "Attachments");
    write_text(vault() / "Attachments" / kOtherAudio, "the other recording's attachment");
    write_text(vault() / "2024-05-01 Other.md", "---\nvorn_id: " + std::string(kOther) + "\n---\n\nnotes\n");
    // It has no front matter, so it belongs to no recording at all.
    write_text(vault() / "Ideas.md", "the user's own note");
  }

  fs::path outside() const { return root() / "outside"; }

  // The record as a planter writes it, with the real identity of the file its step names.
  void plant(const std::vector<json>& steps) {
    // The job's name turns up again in the log line of a completed record, "completed an
    // interrupted rename".
    write_text(folder_of(kId) / kRecord, json{{"job", "rename"}, {"steps", steps}}.dump());
  }
  // Builds a step with the device, inode, size and change time that the file really has. A refusal
  // then cannot come from an identity that does not match, only from where the step points.
  json step(const std::string& op, const std::string& from, const std::string& to, const fs::path& file) {
    // lstat describes a link itself and not the file it leads to.
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    json s = {{"op", op},
              {"from", from},
              {"device", st.st_dev},
              {"inode", st.st_ino},
              {"size", st.st_size},
              {"modified", int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec}};
    // A removal has no target, and its step then has no "to" key at all.
    if (!to.empty()) s["to"] = to;
    return s;
  }
  // Every file the test made, with its bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      // Folders and other entries that are not regular files are passed over, so a change that
      // only adds or removes an empty folder does not show here.
      if (!entry.is_regular_file()) continue;
      std::string name = fs::relative(entry.path(), root()).string();
      // Intent records are expected to change their name when refused, so the tests check them on
      // their own.
      if (name.find(".intent.") == std::string::npos) found[name] = read_text(entry.path());
    }
    return found;
  }

  // Collects what is logged during the test, to be compared with the lines that the recovery
  // returns.
  testing_tools::LogCapture log_;
};

// Each case plants a record with one good step and one bad step, runs the recovery and compares
// all files with a picture taken before.
TEST_P(PlantedIntent, IsRefusedWholeKeptAsideAndLoggedOnce) {
  const Planted& c = GetParam();
  // Taken before the temporary file of the own step exists; that file is added to the expected
  // picture further down.
  const auto before = files();
  // The function is empty for a removal, and calling it would throw.
  const std::string to = c.to ? c.to(vault(), outside()) : "";
  // A step of the recording's own first: nothing of a refused record is done, not even that.
  auto own = write_temp_sibling(folder_of(kId) / "meta.json", "{\"planted\": true}");
  ASSERT_TRUE(own);
  // Names in a record are relative to the vault, while the identity is read from the real path,
  // which for c.from_file starts at the data root.
  plant({step("replace", own->lexically_relative(vault()).string(),
              ".vorn/recordings/" + std::string(kId) + "/meta.json", *own),
         step(c.op, c.from(vault(), outside()), to, root() / c.from_file)});
  // The temporary file must still lie there untouched: had the good step been carried out, it
  // would have become meta.json.
  auto with_own = before;
  with_own[fs::relative(*own, root()).string()] = "{\"planted\": true}";

  auto lines = recover_interrupted_jobs(store_);

  EXPECT_EQ(files(), with_own) << "a file changed";
  EXPECT_FALSE(fs::exists(folder_of(kId) / kRecord));
  // The record keeps its name with ".refused" added, and so is not picked up as a record by the
  // next recovery.
  EXPECT_TRUE(fs::is_regular_file(folder_of(kId) / (std::string(kRecord) + ".refused"))) << "not kept aside";
  // ElementsAre with one matcher also demands that there is exactly one line, though the record
  // has two steps.
  ASSERT_THAT(lines, ElementsAre(HasSubstr("refused an intent record (intent step outside its recording: ")));
  EXPECT_THAT(lines[0], HasSubstr("kept as " + std::string(kRecord) + ".refused"));
  EXPECT_THAT(log_.lines(), ElementsAre(lines[0]));

  // The next start finds nothing to do and says nothing.
  EXPECT_THAT(recover_interrupted_jobs(store_), IsEmpty());
  EXPECT_EQ(files(), with_own);
}

std::string named(const fs::path& path) { return path.string(); }

// The cases go from paths that leave the vault to paths that stay in it but belong to someone
// else. from_file starts at the data root, so a file of the vault begins with "vault/" there but
// not in from and to.
INSTANTIATE_TEST_SUITE_P(
    Steps, PlantedIntent,
    ::testing::Values(
        Planted{"remove_absolute", "remove", [](const fs::path&, const fs::path& o) { return named(o / "victim.txt"); },
                nullptr, "outside/victim.txt"},
        Planted{"remove_dotdot", "remove", [](const fs::path&, const fs::path&) { return "../outside/victim.txt"; },
                nullptr, "outside/victim.txt"},
        Planted{"remove_dotdot_inside_the_own_folder", "remove",
                [](const fs::path&, const fs::path&) {
                  // Starts in the own folder, so a check of the prefix alone would accept it. The
                  // four ".." climb from the id to recordings, .vorn, the vault and the data root,
                  // and from there the path goes down into outside.
                  return ".vorn/recordings/" + std::string(kId) + "/../../../../outside/victim.txt";
                },
                nullptr, "outside/victim.txt"},
        Planted{"replace_absolute", "replace",
                [](const fs::path&, const fs::path&) { return ".vorn/recordings/" + std::string(kId) + "/planted"; },
                [](const fs::path&, const fs::path& o) { return named(o / "bashrc"); },
                "vault/.vorn/recordings/2024-05-01T10-30-00Z/planted"},
        Planted{"replace_dotdot", "replace",
                [](const fs::path&, const fs::path&) { return ".vorn/recordings/" + std::string(kId) + "/planted"; },
                [](const fs::path&, const fs::path&) { return "Attachments/../../outside/bashrc"; },
                "vault/.vorn/recordings/2024-05-01T10-30-00Z/planted"},
        Planted{"move_into_the_vault", "move",
                [](const fs::path&, const fs::path& o) { return named(o / "secret.txt"); },
                [](const fs::path&, const fs::path&) { return "Attachments/stolen.mp3"; }, "outside/secret.txt"},
        Planted{"move_dotdot_into_the_vault", "move",
                [](const fs::path&, const fs::path&) { return "../outside/secret.txt"; },
                [](const fs::path&, const fs::path&) { return "Attachments/stolen.mp3"; }, "outside/secret.txt"},
        Planted{"remove_another_recordings_audio", "remove",
                [](const fs::path&, const fs::path&) {
                  // No ".." and well inside the vault, but in the folder of another recording.
                  return ".vorn/recordings/" + std::string(kOther) + "/recording.mp3";
                },
                nullptr, "vault/.vorn/recordings/2024-05-01T09-00-00Z/recording.mp3"},
        Planted{"remove_another_recordings_audio_dotdot", "remove",
                [](const fs::path&, const fs::path&) {
                  // The single ".." leads from the own folder to its neighbour, so the path never
                  // leaves the recordings folder.
                  return ".vorn/recordings/" + std::string(kId) + "/../" + kOther + "/recording.mp3";
                },
                nullptr, "vault/.vorn/recordings/2024-05-01T09-00-00Z/recording.mp3"},
        Planted{"move_a_folder_of_the_vault", "move", [](const fs::path&, const fs::path&) { return ".vorn"; },
                [](const fs::path&, const fs::path&) { return "gone.md"; }, "vault/.vorn"},
        // The vault's top level holds every recording's files side by side: a step may touch
        // only its own recording's, whatever identity it gives.
        Planted{"remove_another_recordings_attachment", "remove",
                [](const fs::path&, const fs::path&) { return "Attachments/" + std::string(kOtherAudio); }, nullptr,
                "vault/Attachments/2024-05-01 Other.mp3"},
        Planted{"move_another_recordings_attachment", "move",
                [](const fs::path&, const fs::path&) { return "Attachments/" + std::string(kOtherAudio); },
                [](const fs::path&, const fs::path&) { return "Attachments/2024-05-01 Mine.mp3"; },
                "vault/Attachments/2024-05-01 Other.mp3"},
        Planted{"replace_another_recordings_attachment", "replace",
                [](const fs::path&, const fs::path&) { return ".vorn/recordings/" + std::string(kId) + "/planted"; },
                [](const fs::path&, const fs::path&) { return "Attachments/" + std::string(kOtherAudio); },
                "vault/.vorn/recordings/2024-05-01T10-30-00Z/planted"},
        Planted{"remove_another_recordings_note", "remove",
                [](const fs::path&, const fs::path&) { return "2024-05-01 Other.md"; }, nullptr,
                "vault/2024-05-01 Other.md"},
        Planted{"remove_a_users_own_note", "remove", [](const fs::path&, const fs::path&) { return "Ideas.md"; },
                nullptr, "vault/Ideas.md"},
        Planted{"replace_a_users_own_note", "replace",
                [](const fs::path&, const fs::path&) { return ".vorn/recordings/" + std::string(kId) + "/planted"; },
                [](const fs::path&, const fs::path&) { return "Ideas.md"; },
                "vault/.vorn/recordings/2024-05-01T10-30-00Z/planted"}),
    [](const auto& info) { return info.param.name; });

// The counterpart to the refusals: the same kind of replace step as the good one above, but with
// no bad step beside it, is carried out.
TEST_F(PlantedIntent, ARecordOfTheProgramsOwnIsCompletedWithOneLogLine) {
  auto temp = write_temp_sibling(folder_of(kId) / "meta.json", "{\"new\": true}");
  ASSERT_TRUE(temp);
  // The new bytes wait in a temporary file beside meta.json, and the step moves them into place.
  plant({step("replace", temp->lexically_relative(vault()).string(),
              ".vorn/recordings/" + std::string(kId) + "/meta.json", *temp)});
  auto lines = recover_interrupted_jobs(store_);
  EXPECT_EQ(read_text(folder_of(kId) / "meta.json"), "{\"new\": true}");
  ASSERT_THAT(lines,
              ElementsAre("recording " + std::string(kId) + ": completed an interrupted rename (1 of its steps)"));
  // The line handed back and the line logged are the same text, and there is only one of each.
  EXPECT_THAT(log_.lines(), ElementsAre(lines[0]));
  // A completed record is removed, so the next start does not find it again.
  EXPECT_FALSE(fs::exists(folder_of(kId) / kRecord));
}

// A re-titling cut short after its attachment moved: the rest is the recording's own (its
// note under the new name, its record naming the new attachment, the old note's removal).
TEST_F(PlantedIntent, AnInterruptedRetitlingOfItsOwnFilesIsCompleted) {
  auto meta = vorn::testing::meta_of(kId, "2024-05-01T10:30:00Z");
  meta.audio_file = "2024-05-01 Mine.mp3";
  // The record on disk names "2024-05-01 Mine.mp3", which makes that attachment this recording's
  // own.
  ASSERT_TRUE(storage::write_recording_meta(folder_of(kId), meta));
  write_text(vault() / "Attachments" / "2024-05-01 Mine.mp3", "my audio");
  // The note's name has nothing in common with the recording's; only the vorn_id shows whose it
  // is.
  write_text(vault() / "My old name.md", "---\nvorn_id: " + std::string(kId) + "\n---\n\nmine\n");
  meta.audio_file = "2024-05-01 Renamed.mp3";
  // Holds the record as it will be after the rename, already naming the new attachment.
  auto record = write_temp_sibling(folder_of(kId) / "meta.json", storage::recording_meta_bytes(meta));
  auto note = write_temp_sibling(vault() / "2024-05-01 Renamed.md", "---\nvorn_id: " + std::string(kId) + "\n---\n");
  ASSERT_TRUE(record && note);
  // The attachment stands under its old name here, so all four steps are still to be done. The old
  // note goes last, after the new one is in place, so a stop between two steps does not leave the
  // recording without a note.
  plant({step("move", "Attachments/2024-05-01 Mine.mp3", "Attachments/2024-05-01 Renamed.mp3",
              vault() / "Attachments" / "2024-05-01 Mine.mp3"),
         step("replace", note->lexically_relative(vault()).string(), "2024-05-01 Renamed.md", *note),
         step("replace", record->lexically_relative(vault()).string(),
              ".vorn/recordings/" + std::string(kId) + "/meta.json", *record),
         step("remove", "My old name.md", "", vault() / "My old name.md")});
  auto lines = recover_interrupted_jobs(store_);
  ASSERT_THAT(lines,
              ElementsAre("recording " + std::string(kId) + ": completed an interrupted rename (4 of its steps)"));
  EXPECT_EQ(read_text(vault() / "Attachments" / "2024-05-01 Renamed.mp3"), "my audio");
  EXPECT_TRUE(fs::exists(vault() / "2024-05-01 Renamed.md"));
  EXPECT_FALSE(fs::exists(vault() / "My old name.md"));
  EXPECT_EQ(storage::read_recording_meta(folder_of(kId))->audio_file, "2024-05-01 Renamed.mp3");
  // The other recording's attachment lies in the same folder and must come through unchanged.
  EXPECT_EQ(read_text(vault() / "Attachments" / kOtherAudio), "the other recording's attachment");
}

// A folder copied whole by a sync tool keeps a record that names the original's attachment,
// with its real identity: the copy's record does not move the audio away from the original.
TEST_F(PlantedIntent, ACopiedFolderDoesNotMoveTheAttachmentOfTheRecordingItWasCopiedFrom) {
  // The folder's name is no longer the plain id, while the meta.json copied into it still carries
  // the other recording's id and attachment.
  const std::string copy = std::string(kOther) + " (conflict copy)";
  fs::create_directories(folder_of(copy));
  fs::copy_file(folder_of(kOther) / "meta.json", folder_of(copy) / "meta.json");
  // The copied meta.json names this attachment as well, so being named there cannot be enough to
  // let the step move it.
  write_text(folder_of(copy) / kRecord,
             json{{"job", "rename"},
                  {"steps",
                   {step("move", "Attachments/" + std::string(kOtherAudio), "Attachments/2024-05-01 Moved.mp3",
                         vault() / "Attachments" / kOtherAudio)}}}
                 .dump());
  auto lines = recover_interrupted_jobs(store_);
  ASSERT_THAT(lines,
              ElementsAre(HasSubstr("refused an intent record (intent step outside its recording: Attachments/")));
  // Both ends are checked: the audio is where it was, and nothing appeared under the name the step
  // wanted.
  EXPECT_EQ(read_text(vault() / "Attachments" / kOtherAudio), "the other recording's attachment");
  EXPECT_FALSE(fs::exists(vault() / "Attachments" / "2024-05-01 Moved.mp3"));
}

TEST_F(PlantedIntent, ARecordingFolderThatIsALinkIsNotRepairedThroughIt) {
  // A record outside, reached through a link in the place of a recording folder.
  fs::create_directories(outside() / "linked");
  write_text(outside() / "linked" / "meta.json", "theirs");
  // A record without steps would change no other file if it were processed, so the silence and the
  // record's survival are what show that the link was not followed.
  write_text(outside() / "linked" / kRecord, "{\"job\": \"notes\", \"steps\": []}");
  // The name has the form of a recording id, so the folder is passed over for being a link and not
  // for its name.
  fs::create_directory_symlink(outside() / "linked", folder_of("2024-05-01T11-00-00Z"));
  // The link is skipped without a word, unlike a refused record, which leaves a log line.
  EXPECT_THAT(recover_interrupted_jobs(store_), IsEmpty());
  EXPECT_EQ(read_text(outside() / "linked" / "meta.json"), "theirs");
  EXPECT_TRUE(fs::exists(outside() / "linked" / kRecord));
}

TEST_F(PlantedIntent, AFinalizeNeverWritesThroughALinkInThePlaceOfItsFolder) {
  // Only the id, the start second, is needed to plant it.
  fs::create_directories(outside() / "linked");
  write_text(outside() / "linked" / "meta.json", "theirs");
  write_text(outside() / "linked" / "transcript.md", "theirs too");
  const std::string id = "2024-05-01T11-00-00Z";
  // The start time given to finalize below, 2024-05-01T11:00:00Z, yields this very id, so the
  // finalize meets the link where it wants its folder.
  fs::create_directory_symlink(outside() / "linked", folder_of(id));
  auto finalized = finalize(testing::mp3_of_seconds(4), "Linked", "2024-05-01T11:00:00Z", 4, std::nullopt, true);
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error(), "create recording dir: " + folder_of(id).string() + " is a link, not a folder");
  // A notes job could write later than the finalize, so none may be running when the linked folder
  // is looked at.
  EXPECT_TRUE(transcriber_->wait_for_notes_jobs());
  // The whole list of names is compared, so a new file left behind the link would show as well as
  // a changed one.
  EXPECT_EQ(vorn::testing::names_in(outside() / "linked"), (std::vector<std::string>{"meta.json", "transcript.md"}));
  EXPECT_EQ(read_text(outside() / "linked" / "meta.json"), "theirs");
  EXPECT_EQ(read_text(outside() / "linked" / "transcript.md"), "theirs too");
}

}  // namespace
}  // namespace vorn::transcribe
