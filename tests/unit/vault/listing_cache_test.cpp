// The library's listing through its kept entries: whatever changes on disk after a listing,
// the next one shows it, whether the change was made by the store, in place by hand, or
// within the same tick of the file system's clock.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/storage/records.h"
#include "src/storage/summaries.h"
#include "src/vault/library_commands.h"
#include "src/vault/notes.h"
#include "tests/unit/vault/vault_fixture.h"

namespace vorn::vault {
namespace {

namespace fs = std::filesystem;
using testing::meta_of;
using testing::write_text;

// The listing as the page gets it: id, title and the three flags of each recording. The
// reply's text, put together from the texts kept per recording, must say exactly what the
// summaries' JSON forms say.
std::string listed(const RecordingStore& store) {
  auto list = list_local_recordings(store);
  if (!list) return "error: " + list.error();
  auto reply = list_local_recordings_json(store);
  EXPECT_TRUE(reply) << reply.error();
  if (reply) {
    EXPECT_EQ(*reply, json::to_compact(storage::to_json_array(*list)));
  }
  std::string text;
  for (const auto& r : *list)
    text += r.id + " " + r.title + (r.has_audio ? " audio" : "") + (r.has_note ? " note" : "") +
            (r.has_transcript ? " transcript" : "") + "\n";
  return text;
}

storage::RecordingMeta titled(std::string id, std::string created_at, std::string title) {
  auto meta = meta_of(std::move(id), std::move(created_at));
  meta.title = std::move(title);
  return meta;
}

// Sets a file's (or folder's) modification time an hour back, as if written long ago.
void age(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1)); }

int64_t changed_ns(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Writes `text` over the file in place (same inode) and puts its modification time back;
// `next_tick` first waits until the file system's clock has moved past the file's last
// change, so that its change time tells the write apart.
void overwrite_keeping_time(const fs::path& path, const std::string& text, bool next_tick = true) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const fs::path probe = fs::temp_directory_path() / ("vorn-tick-" + std::to_string(::getpid()));
  while (next_tick && (write_text(probe, ""), changed_ns(probe) <= changed_ns(path))) {
  }
  fs::remove(probe);
  write_text(path, text);  // not a rename: the same inode
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Listing : public testing::VaultTest {
 public:
  // The changes below are made from outside the fixture.
  using VaultTest::add;
  using VaultTest::root;
  using VaultTest::store;

 protected:
  void SetUp() override {
    add(titled("2024-05-01T10-00-00Z", "2024-05-01T10:00:00Z", "Meeting"));
    folder_b = add(titled("2024-05-02T10-00-00Z", "2024-05-02T10:00:00Z", "Budget"));
    write_text(folder_b / "qir-note.md", "notes");
    age_everything();
  }
  void age_everything() {
    for (const auto& entry : fs::recursive_directory_iterator(vault())) age(entry.path());
    age(vault());
  }

 public:
  std::string rename_in_record(const std::string& title) {
    auto meta = storage::read_recording_meta(folder_b);
    EXPECT_TRUE(meta) << meta.error();
    meta->title = title;
    return json::to_compact(meta->to_json());
  }
  fs::path folder_b;
};

struct Change {
  std::string name;
  std::function<void(Listing&)> make;
  std::string expected;
};

class ListingFollows : public Listing, public ::testing::WithParamInterface<Change> {};

TEST_P(ListingFollows, EveryChangeAtOnce) {
  const std::string before = listed(store);
  ASSERT_EQ(before, "2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting\n");
  EXPECT_EQ(listed(store), before) << "a listing with nothing changed";
  GetParam().make(*this);
  EXPECT_EQ(listed(store), GetParam().expected);
}

const Change kChanges[] = {
    {"TheStoreRewritesARecord",
     [](Listing& t) {
       auto meta = *storage::read_recording_meta(t.folder_b);
       meta.title = "Budget review";
       ASSERT_TRUE(storage::write_recording_meta(t.folder_b, meta));
     },
     "2024-05-02T10-00-00Z Budget review note\n2024-05-01T10-00-00Z Meeting\n"},
    {"ARecordIsEditedInPlaceWithItsTimePutBack",
     [](Listing& t) { overwrite_keeping_time(t.folder_b / "meta.json", t.rename_in_record("Bridget")); },
     "2024-05-02T10-00-00Z Bridget note\n2024-05-01T10-00-00Z Meeting\n"},
    {"ARecordingIsAdded", [](Listing& t) { t.add(titled("2024-05-03T10-00-00Z", "2024-05-03T10:00:00Z", "Meeting")); },
     "2024-05-03T10-00-00Z Meeting\n2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting\n"},
    {"ARecordingIsRemoved", [](Listing& t) { fs::remove_all(t.folder_b); }, "2024-05-01T10-00-00Z Meeting\n"},
    {"ARecordBecomesUnreadable", [](Listing& t) { overwrite_keeping_time(t.folder_b / "meta.json", "{not a record"); },
     "2024-05-01T10-00-00Z Meeting\n"},
    {"ATranscriptAndAudioAppear",
     [](Listing& t) {
       write_text(t.folder_b / "transcript.md", "t");
       write_text(t.folder_b / "recording.mp3", "a");
     },
     "2024-05-02T10-00-00Z Budget audio note transcript\n2024-05-01T10-00-00Z Meeting\n"},
    {"TheNoteGoes", [](Listing& t) { fs::remove(t.folder_b / "qir-note.md"); },
     "2024-05-02T10-00-00Z Budget\n2024-05-01T10-00-00Z Meeting\n"},
    {"ARecordGetsAnEarlierStartAndMovesDown",
     [](Listing& t) {
       auto meta = *storage::read_recording_meta(t.folder_b);
       meta.created_at = "2024-04-30T10:00:00Z";
       ASSERT_TRUE(storage::write_recording_meta(t.folder_b, meta));
     },
     "2024-05-01T10-00-00Z Meeting\n2024-05-02T10-00-00Z Budget note\n"},
    {"AVaultNoteNamesARecording",
     [](Listing& t) {
       ASSERT_TRUE(write_vault_note(t.store, "2024-05-01 Meeting",
                                    meta_of("2024-05-01T10-00-00Z", "2024-05-01T10:00:00Z"), "a.mp3", "n"));
     },
     "2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting note\n"},
    {"TheVaultMovesElsewhere",
     [](Listing& t) {
       fs::path other = t.root.path() / "other";
       testing::add_recording(other / ".vorn", titled("2020-01-01T00-00-00Z", "2020-01-01T00:00:00Z", "Meeting"));
       t.store.set_configured_vault_dir(other);
     },
     "2020-01-01T00-00-00Z Meeting\n"},
};

INSTANTIATE_TEST_SUITE_P(Changes, ListingFollows, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

TEST_F(Listing, AVaultNoteRemovedTakesItsMarkAlong) {
  ASSERT_TRUE(write_vault_note(store, "n", meta_of("2024-05-01T10-00-00Z", "2024-05-01T10:00:00Z"), "a.mp3", "n"));
  age_everything();
  EXPECT_EQ(listed(store), "2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting note\n");
  fs::remove(vault() / "n.md");
  EXPECT_EQ(listed(store), "2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting\n");
  auto found = find_vault_note(store, "2024-05-01T10-00-00Z");
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
}

// A first listing of thousands of recordings reads them side by side: it must show what one
// read after another shows (the store's own listing), in the same order, ties of one start
// included, with each vault note's mark on its recording; and a later listing reads again
// only what changed.
TEST_F(Listing, ThousandsOfRecordingsReadSideBySideListAsOneByOne) {
  constexpr int kCount = 2000;
  std::set<std::string> noted = {"2024-05-02T10-00-00Z"};  // the fixture's recording with its own note
  for (int i = 0; i < kCount; ++i) {
    const std::string id = fmt::format("2023-01-01T00-00-{:04}Z", i);
    const int start = i - (i % 10 == 9 ? 1 : 0);  // every tenth shares its start with the one before
    add(titled(id, fmt::format("2023-{:02}-{:02}T{:02}:00:00Z", 1 + start / 600, 1 + start / 24 % 25, start % 24),
               fmt::format("Meeting {}", i)));
    if (i % 3 == 0) {
      write_text(vault() / fmt::format("note {}.md", i), "---\nvorn_id: " + id + "\n---\n\nn\n");
      noted.insert(id);
    }
  }
  age_everything();
  // The store's own listing, one record after another, with the marks of the notes.
  auto one_by_one = [&] {
    auto reference = storage::list_recording_summaries(hidden());
    EXPECT_TRUE(reference) << reference.error();
    std::string text;
    for (const auto& r : *reference) text += r.id + " " + r.title + (noted.contains(r.id) ? " note" : "") + "\n";
    return text;
  };
  const std::string first = listed(store);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), kCount + 2);
  EXPECT_EQ(first, one_by_one());

  auto meta = *storage::read_recording_meta(folder_of("2023-01-01T00-00-0500Z"));
  meta.title = "Renamed";
  ASSERT_TRUE(storage::write_recording_meta(folder_of("2023-01-01T00-00-0500Z"), meta));
  fs::remove(vault() / "note 999.md");
  noted.erase("2023-01-01T00-00-0999Z");
  const std::string second = listed(store);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, one_by_one());
}

// The attachment a record names is looked for at every listing: its coming and going shows,
// a name that is no file name names nothing, and a link counts by what it points at.
TEST_F(Listing, AnAttachmentIsLookedForAtEveryListing) {
  auto meta = titled("2024-05-03T10-00-00Z", "2024-05-03T10:00:00Z", "Review");
  meta.audio_file = "Review.mp3";
  meta.last_clip_end_at = "2024-05-03T10:30:00Z";
  add(meta);
  meta = titled("2024-05-04T10-00-00Z", "2024-05-04T10:00:00Z", "Odd \u00e9t\u00e9 \"quoted\"");
  meta.audio_file = "../Review.mp3";
  add(meta);
  age_everything();
  const std::string others = "2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting\n";
  const std::string odd = "2024-05-04T10-00-00Z Odd \u00e9t\u00e9 \"quoted\"\n";
  EXPECT_EQ(listed(store), odd + "2024-05-03T10-00-00Z Review\n" + others) << "no attachment yet";
  write_text(vault() / "Attachments" / "Review.mp3", "a");
  EXPECT_EQ(listed(store), odd + "2024-05-03T10-00-00Z Review audio\n" + others);
  fs::remove(vault() / "Attachments" / "Review.mp3");
  fs::create_symlink(vault() / "Attachments" / "gone.mp3", vault() / "Attachments" / "Review.mp3");
  EXPECT_EQ(listed(store), odd + "2024-05-03T10-00-00Z Review\n" + others) << "a link to nothing";
  write_text(vault() / "Attachments" / "gone.mp3", "a");
  EXPECT_EQ(listed(store), odd + "2024-05-03T10-00-00Z Review audio\n" + others) << "the link's file came";
}

TEST_F(Listing, AVaultNoteEditedInPlaceToNameAnotherRecordingMovesItsMark) {
  ASSERT_TRUE(write_vault_note(store, "n", meta_of("2024-05-01T10-00-00Z", "2024-05-01T10:00:00Z"), "a.mp3", "n"));
  age_everything();
  EXPECT_EQ(listed(store), "2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting note\n");
  fs::remove(folder_b / "qir-note.md");
  age_everything();
  const fs::path note = vault() / "n.md";
  std::string text = testing::read_text(note);
  auto at = text.find("2024-05-01T10-00-00Z");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 20, "2024-05-02T10-00-00Z");
  overwrite_keeping_time(note, text);
  EXPECT_EQ(listed(store), "2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting\n");
}

// The descriptor table full but for one slot while it lives, as when descriptors run out for
// a moment: the listing's walk of the recordings folder gets that slot, and every file it opens
// besides fails with EMFILE.
class DescriptorsRunOut {
 public:
  DescriptorsRunOut() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit low = before_;
    low.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 512);  // a few hundred opens fill it
    ::setrlimit(RLIMIT_NOFILE, &low);
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) held_.push_back(fd);
    full_ = errno == EMFILE && !held_.empty();
    if (!held_.empty()) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsRunOut() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  DescriptorsRunOut(const DescriptorsRunOut&) = delete;
  DescriptorsRunOut& operator=(const DescriptorsRunOut&) = delete;
  bool full() const { return full_; }

 private:
  rlimit before_{};
  std::vector<int> held_;
  bool full_ = false;
};

// A first listing made while no file could be opened lists what it could read; once the
// descriptors are back, the next listing reads the rest again: every recording, with its note.
TEST_F(Listing, WhatAListingCouldNotReadIsReadAgainByTheNext) {
  ASSERT_TRUE(write_vault_note(store, "n", meta_of("2024-05-01T10-00-00Z", "2024-05-01T10:00:00Z"), "a.mp3", "n"));
  std::string all = "2024-05-02T10-00-00Z Budget note\n2024-05-01T10-00-00Z Meeting note\n";
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("2023-01-01T00-00-{:02}Z", i);
    add(titled(id, fmt::format("2023-01-01T00:00:{:02}Z", i), "Old"));
  }
  for (int i = 19; i >= 0; --i) all += fmt::format("2023-01-01T00-00-{:02}Z Old\n", i);
  age_everything();  // stamps old enough to be trusted on their own
  {
    DescriptorsRunOut starved;
    ASSERT_TRUE(starved.full());
    auto during = list_local_recordings(store);
    ASSERT_TRUE(during) << during.error();
    ASSERT_LT(during->size(), 22u) << "the reads did not fail: nothing was injected";
  }
  EXPECT_EQ(listed(store), all);
  EXPECT_EQ(listed(store), all);
  auto found = find_vault_note(store, "2024-05-01T10-00-00Z");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(*found);
}

// Written, listed and written again within one tick of the file system's clock, with the
// same size and the modification time put back: the stamps may all be equal, so an entry
// read this soon after its write is not trusted by them.
TEST(ListingFresh, TwoWritesWithinOneTickAreBothSeen) {
  testing::TempDir root;
  RecordingStore store{storage::Environment::fixed({{"MORVA_ROOT", root.path().string()}})};
  auto meta = meta_of("2024-05-01T10-00-00Z", "2024-05-01T10:00:00Z");
  meta.title = "Alpha";
  fs::path folder = testing::add_recording(root.path() / "vault" / ".vorn", meta);
  EXPECT_EQ(listed(store), "2024-05-01T10-00-00Z Alpha\n");
  meta.title = "Gamma";
  overwrite_keeping_time(folder / "meta.json", json::to_compact(meta.to_json()), false);
  EXPECT_EQ(listed(store), "2024-05-01T10-00-00Z Gamma\n");
}

}  // namespace
}  // namespace vorn::vault
