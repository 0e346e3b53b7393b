// The start-up sweep of temporaries a killed atomic write left: only the program's own
// names, only regular files, only in the folders it writes, only older than the start.
#include "src/vault/stale_temps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "src/core/atomic_write.h"
#include "tests/unit/vault/vault_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// The shape of the program's temporaries: a dot, the target's name, a dot, 16 lower-case hex
// digits and ".tmp". It is reused wherever the name is right and only the place, the age or the
// kind of entry differs.
constexpr const char* kStale = ".2024-05-01 Kill test.mp3.a651fed0d73cbe70.tmp";

// The stream is a temporary object, so the file is flushed and closed when the statement ends, and
// its write time no longer moves.
void write(const fs::path& path, const std::string& bytes = "partial") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Starts each case from a laid-out vault and runs the sweep with a time limit chosen by the case.
class StaleTemps : public VaultTest {
 protected:
  void SetUp() override { ASSERT_TRUE(store.ensure_vault()); }
  fs::path settings() const { return root.path() / "config"; }
  // Everything written so far is older than this.
  fs::file_time_type later() const { return fs::file_time_type::clock::now() + std::chrono::seconds(1); }
  std::vector<fs::path> sweep(fs::file_time_type before) {
    auto removed = vault::remove_stale_temporaries(store, settings(), before);
    // Folders are listed in no fixed order, so the result is sorted to be comparable.
    std::sort(removed.begin(), removed.end());
    return removed;
  }
};

TEST_F(StaleTemps, RemovesTheProgramsTemporariesInEveryFolderItWrites) {
  // One or more for each folder the sweep covers: the vault's top, Attachments, single recording
  // folders, pending uploads, models and the settings folder. The targets differ too, so the sweep
  // cannot depend on a few known file names.
  std::vector<fs::path> stale = {
      vault() / ".2024-05-01 Kill test.md.0123456789abcdef.tmp",
      vault() / "Attachments" / kStale,
      folder_of("rec-1") / ".meta.json.fedcba9876543210.tmp",
      folder_of("rec-2") / ".transcript.md.00000000ffffffff.tmp",
      root.path() / "pending-uploads" / ".20240501T103000Z.mp3.1111111111111111.tmp",
      root.path() / "models" / ".manifest.json.2222222222222222.tmp",
      settings() / ".settings.json.3333333333333333.tmp",
  };
  for (const auto& path : stale) write(path);
  write(folder_of("rec-1") / "meta.json", "{}");

  // Comparing the whole list shows that nothing else was removed, nor reported as removed.
  EXPECT_EQ(sweep(later()), [&] {
    auto sorted = stale;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }());
  // symlink_status does not follow links, so anything at all left under the name is noticed.
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  // The finished file next to a temporary has to stay.
  EXPECT_TRUE(fs::exists(folder_of("rec-1") / "meta.json"));
}

TEST_F(StaleTemps, LeavesATemporaryOfThisRunAndEveryOtherFolder) {
  // This one has the right name and place, so the time limit alone decides about it.
  const fs::path current = vault() / "Attachments" / kStale;
  write(current);
  // Elsewhere in the vault: the user's own folders, the program's hidden folder itself.
  const std::vector<fs::path> elsewhere = {
      vault() / "Meetings" / kStale,
      vault() / ".obsidian" / ".app.json.0123456789abcdef.tmp",
      hidden() / ".state.json.0123456789abcdef.tmp",
      hidden() / "recordings" / ".rec.json.0123456789abcdef.tmp",
      folder_of("rec-1") / "sub" / ".meta.json.0123456789abcdef.tmp",
      root.path() / "models" / "llm" / ".weights.bin.0123456789abcdef.tmp",
  };
  // These have valid temporary names as well; only the folder they lie in keeps them.
  for (const auto& path : elsewhere) write(path);

  // Written after "the start": a write of this very process, maybe still going.
  EXPECT_TRUE(sweep(fs::last_write_time(current)).empty());
  // The limit was the file's own write time, so a file exactly as old as the limit stays: only
  // strictly older ones go.
  EXPECT_TRUE(fs::exists(current));
  // With a later limit the same file goes, while those in the other folders still stay, so their
  // age was not what kept them.
  sweep(later());
  EXPECT_FALSE(fs::exists(current));
  for (const auto& path : elsewhere) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(StaleTemps, EmptyRecordingFoldersGoAndEveryOtherStays) {
  // Left by a write killed before its first file, or by an earlier version's failed write.
  fs::create_directories(folder_of("2024-05-01T10-30-00Z"));
  fs::create_directories(folder_of("2024-05-01T10-33-00Z"));
  // A single file, even without a record beside it, makes the folder one to keep.
  write(folder_of("2024-05-02T10-30-00Z") / "user-note.md", "the user's note");
  // An empty subfolder counts as content: the folder is not emptied from the inside out.
  fs::create_directories(folder_of("2024-05-03T10-30-00Z") / "sub");
  // A link to an empty folder elsewhere is not the program's: neither it nor its target goes.
  fs::create_directories(root.path() / "elsewhere");
  fs::create_directory_symlink(root.path() / "elsewhere", folder_of("2024-05-04T10-30-00Z"));
  // An empty folder elsewhere in the vault is the user's.
  fs::create_directories(vault() / "Meetings");

  // No time limit is passed here, unlike in the sweep of temporaries.
  auto removed = vault::remove_empty_recording_folders(store);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{folder_of("2024-05-01T10-30-00Z"), folder_of("2024-05-01T10-33-00Z")}));
  // The third name is the link, which must still be there itself and not only its target.
  EXPECT_EQ(names_in(hidden() / "recordings"),
            (std::vector<std::string>{"2024-05-02T10-30-00Z", "2024-05-03T10-30-00Z", "2024-05-04T10-30-00Z"}));
  EXPECT_TRUE(fs::is_directory(root.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_directory(vault() / "Meetings"));
}

// Names and kinds of file that look like a temporary but are not one of the program's.
struct LookAlike {
  // Shown when a check fails, and turned into the case's name in test listings.
  std::string what;
  std::string name;
  // What is created under the name; a case that gives no kind gets a regular file.
  enum Kind { kFile, kFolder, kLinkToFile, kDanglingLink } kind = kFile;
};

class StaleTempLookAlikes : public StaleTemps, public ::testing::WithParamInterface<LookAlike> {};

TEST_P(StaleTempLookAlikes, AreLeftUntouched) {
  const LookAlike& c = GetParam();
  const fs::path attachments = vault() / "Attachments";
  // The entry lies in a folder that is swept and is older than the limit, so nothing but its name
  // or its kind can keep it.
  const fs::path path = attachments / c.name;
  const fs::path pointed = root.path() / "elsewhere.mp3";
  // Lies outside the swept folders and is written for every kind; reading it back at the end shows
  // that nothing was done to it through the link.
  write(pointed, "the user's audio");
  switch (c.kind) {
    case LookAlike::kFile:
      write(path);
      break;
    case LookAlike::kFolder:
      // The inner folder makes it possible to see afterwards that the contents were not removed
      // either.
      fs::create_directories(path / "inside");
      break;
    case LookAlike::kLinkToFile:
      fs::create_symlink(pointed, path);
      break;
    case LookAlike::kDanglingLink:
      // Nothing is ever made at "gone", so exists() on the link would say false; this is why the
      // check after the sweep uses symlink_status.
      fs::create_symlink(root.path() / "gone", path);
      break;
  }
  // For a regular file the name itself must be refused. The folder and link cases use a name that
  // does match, so there the kind of entry has to make the difference.
  EXPECT_FALSE(is_atomic_temp_name(c.name) && c.kind == LookAlike::kFile) << c.what;

  EXPECT_TRUE(sweep(later()).empty()) << c.what;
  EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.what;
  if (c.kind == LookAlike::kFolder) {
    EXPECT_TRUE(fs::is_directory(path / "inside")) << c.what;
  }
  std::ifstream in(pointed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's audio") << c.what;
}

// The first ten cases each spoil one part of the name and are regular files. The last three keep a
// valid name and change the kind of entry.
INSTANTIATE_TEST_SUITE_P(Names, StaleTempLookAlikes,
                         ::testing::Values(LookAlike{"a user's hidden .tmp", ".notes.tmp"},
                                           LookAlike{"15 hex digits", ".meeting.mp3.a651fed0d73cbe7.tmp"},
                                           LookAlike{"17 hex digits", ".meeting.mp3.a651fed0d73cbe70f.tmp"},
                                           LookAlike{"capital hex digits", ".meeting.mp3.A651FED0D73CBE70.tmp"},
                                           LookAlike{"a letter past f", ".meeting.mp3.a651fed0d73cbe7g.tmp"},
                                           LookAlike{"no leading dot", "meeting.mp3.a651fed0d73cbe70.tmp"},
                                           LookAlike{"no target name", "..a651fed0d73cbe70.tmp"},
                                           LookAlike{"no dot before the digits", ".meeting.mp3a651fed0d73cbe70.tmp"},
                                           LookAlike{"another ending", ".meeting.mp3.a651fed0d73cbe70.tmp.bak"},
                                           LookAlike{"another suffix", ".meeting.mp3.a651fed0d73cbe70.temp"},
                                           LookAlike{"a folder of that name", kStale, LookAlike::kFolder},
                                           LookAlike{"a link of that name to a file", kStale, LookAlike::kLinkToFile},
                                           LookAlike{"a dangling link of that name", kStale, LookAlike::kDanglingLink}),
                         [](const ::testing::TestParamInfo<LookAlike>& info) {
                           std::string name;
                           // gtest accepts only letters, digits and underscores in case names, so
                           // "a user's hidden .tmp" becomes "a_user_s_hidden__tmp". The cast is
                           // needed because isalnum is undefined for negative values.
                           for (char c : info.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Ties the name check to the function that makes the names, so that one cannot change without the
// other. The targets include a single letter, a leading dot, spaces, and a name that already ends
// in ".tmp".
TEST(AtomicTempName, MatchesWhatTheWriteMakes) {
  for (const char* target : {"meta.json", "2024-05-01 Kill test.mp3", "a", ".hidden", "x.tmp"}) {
    const std::string name = atomic_temp_path(fs::path("/v") / target).filename().string();
    EXPECT_TRUE(is_atomic_temp_name(name)) << name;
  }
}

}  // namespace
}  // namespace vorn::testing
