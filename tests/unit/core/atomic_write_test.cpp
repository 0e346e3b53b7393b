#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "src/core/atomic_write.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using testing_support::read_all;
using testing_support::TempDir;

struct TempNameCase {
  std::string target;
  std::string temp;
};

class TempName : public testing::TestWithParam<TempNameCase> {};

TEST_P(TempName, ReplacesTheLastExtension) {
  EXPECT_EQ(atomic_temp_path(std::filesystem::path("/v") / GetParam().target),
            std::filesystem::path("/v") / GetParam().temp);
}

INSTANTIATE_TEST_SUITE_P(Table, TempName,
                         testing::Values(TempNameCase{"meta.json", "meta.tmp"},
                                         TempNameCase{"transcript.md", "transcript.tmp"},
                                         TempNameCase{"user-note-title.txt", "user-note-title.tmp"},
                                         TempNameCase{"2024-05-01 Release 1.2 review.md", "2024-05-01 Release 1.2 review.tmp"},
                                         TempNameCase{"Attachments/2024-05-01 Weekly sync.mp3", "Attachments/2024-05-01 Weekly sync.tmp"},
                                         TempNameCase{"notes", "notes.tmp"}));

TEST(AtomicWrite, ReplacesTheTargetWhole) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "meta.json", "old"));
  ASSERT_TRUE(write_file_atomic(dir / "meta.json", "new content"));
  EXPECT_EQ(read_all(dir / "meta.json"), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir / "meta.tmp"));
}

TEST(AtomicWrite, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  auto written = write_file_atomic(dir / "nope" / "meta.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write tmp: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

TEST(AtomicWrite, FailedRenameKeepsTheOldTargetAndTheTemporaryFile) {
  TempDir dir;
  // A non-empty folder at the target's place cannot be replaced by a file.
  std::filesystem::create_directories(dir / "meta.json" / "inside");
  auto written = write_file_atomic(dir / "meta.json", "payload");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("rename: ")) << written.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "meta.json" / "inside"));
  EXPECT_EQ(read_all(dir / "meta.tmp"), "payload");
}

TEST(AtomicWrite, PrivateFilesAreOwnerOnlyEvenOverALeftoverTemporary) {
  TempDir dir;
  {
    std::ofstream leftover(dir / "session.tmp");
    leftover << "stale";
  }
  std::filesystem::permissions(dir / "session.tmp", std::filesystem::perms(0666));
  ASSERT_TRUE(write_file_atomic(dir / "session.json", "{}", FileAccess::kPrivate));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, ConcurrentWritersNeverLeaveATornFile) {
  TempDir dir;
  const auto target = dir / "shared.json";
  // Writers of one target share the temporary name; each payload is large enough to take
  // several write calls, and distinct so a mix shows.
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
