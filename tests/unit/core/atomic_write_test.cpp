#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "src/core/atomic_write.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using testing_support::read_all;
using testing_support::TempDir;

// Only the target's own file may be left in its folder after a write.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TempName, IsAHiddenUniqueSiblingEndingTmp) {
  for (const char* target : {"meta.json", "2024-05-01 Weekly sync.mp3", "notes"}) {
    auto a = atomic_temp_path(std::filesystem::path("/v") / target);
    auto b = atomic_temp_path(std::filesystem::path("/v") / target);
    EXPECT_EQ(a.parent_path(), "/v");
    EXPECT_TRUE(a.filename().string().starts_with(std::string(".") + target + ".")) << a;
    EXPECT_EQ(a.extension(), ".tmp");
    EXPECT_NE(a, b) << "two writes of one target share a temporary file";
  }
}

TEST(AtomicWrite, ReplacesTheTargetWhole) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "meta.json", "old"));
  ASSERT_TRUE(write_file_atomic(dir / "meta.json", "new content"));
  EXPECT_EQ(read_all(dir / "meta.json"), "new content");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"meta.json"}));
}

// Large files go to the disk in pieces: every byte lands once, in order, at any length.
TEST(AtomicWrite, WritesLargeFilesWholeInPieces) {
  TempDir dir;
  for (std::size_t size : {(std::size_t(1) << 20) - 1, std::size_t(1) << 20, (std::size_t(3) << 20) + 12345}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 4096);
    ASSERT_TRUE(write_file_atomic(dir / "audio.mp3", bytes));
    EXPECT_TRUE(read_all(dir / "audio.mp3") == bytes) << size;
  }
}

TEST(WriteAll, AnswersTheErrnoOfTheFailedWrite) {
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write: nothing fails
}

TEST(AtomicWrite, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  auto written = write_file_atomic(dir / "nope" / "meta.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write tmp: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

TEST(AtomicWrite, FailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty folder at the target's place cannot be replaced by a file.
  std::filesystem::create_directories(dir / "meta.json" / "inside");
  auto written = write_file_atomic(dir / "meta.json", "payload");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("rename: ")) << written.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "meta.json" / "inside"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"meta.json"}));
}

TEST(AtomicWrite, PrivateFilesAreOwnerOnly) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "session.json", "{}", FileAccess::kPrivate));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The plain write: in place, whole; exclusive refuses whatever is there, a link included,
// and leaves it as it was; a failure says whether the file was opened.
TEST(PlainWrite, WritesInPlaceOrRefusesWhatIsThere) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  std::ofstream(dir / "old") << "old content that is longer";
  std::ofstream(dir / "kept") << "kept";
  struct Case {
    const char* name;
    PlainFile how;
    int err;           // 0: written
    std::string left;  // the content at the path afterwards
  };
  const Case cases[] = {
      {"new", {}, 0, "payload"},
      {"old", {}, 0, "payload"},  // emptied first, not overwritten in part
      {"fresh", {.mode = 0700, .exclusive = true}, 0, "payload"},
      {"kept", {.exclusive = true}, EEXIST, "kept"},
      {"link", {.exclusive = true}, EEXIST, ""},
      {"missing/file", {}, ENOENT, ""},
      {"folder", {}, EISDIR, ""},
  };
  for (const Case& c : cases) {
    auto written = write_file_plain(dir / c.name, "payload", c.how);
    if (c.err == 0) {
      ASSERT_TRUE(written) << c.name << ": " << written.error().err;
    } else {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().err, c.err) << c.name;
      EXPECT_FALSE(written.error().opened) << c.name;
    }
    if (!c.left.empty()) {
      EXPECT_EQ(read_all(dir / c.name), c.left) << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere")) << "the link was followed";
  struct stat st {};
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST(AtomicWrite, ConcurrentWritersNeverLeaveATornFile) {
  TempDir dir;
  const auto target = dir / "shared.json";
  // Each payload is large enough to take several write calls, and distinct so a mix shows.
  std::vector<std::string> payloads;
  for (char c : std::string("abcd")) payloads.emplace_back(256 * 1024, c);
  ASSERT_TRUE(write_file_atomic(target, payloads[0]));
  std::atomic<bool> torn{false};
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      std::string seen = read_all(target);
      if (std::find(payloads.begin(), payloads.end(), seen) == payloads.end()) torn = true;
    }
  });
  std::vector<std::thread> writers;
  for (const auto& payload : payloads) {
    writers.emplace_back([&target, &payload] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, payload));
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), read_all(target)), payloads.end());
}

}  // namespace
}  // namespace vorn
