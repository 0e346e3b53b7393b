#include "src/storage/atomic_file.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class AtomicWrite : public ::testing::Test {
 protected:
  void TearDown() override { set_atomic_write_hook_for_tests({}); }
  TempDir dir;
};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  write_text(dir / "meta.json", "old");
  ASSERT_TRUE(write_file_atomic(dir / "meta.json", "new content"));
  EXPECT_EQ(read_text(dir / "meta.json"), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"meta.json"});
}

TEST_F(AtomicWrite, NeverShowsAHalfWrittenTarget) {
  // Mid-write, the target still holds its old bytes and the new ones sit complete in a
  // sibling that no reader of the store opens (it ends in ".tmp").
  write_text(dir / "transcript.md", "old transcript");
  std::string seen_target;
  std::string seen_temp;
  std::string temp_name;
  set_atomic_write_hook_for_tests([&](const std::filesystem::path& temp) {
    seen_target = read_text(dir / "transcript.md");
    seen_temp = read_text(temp);
    temp_name = temp.filename().string();
  });
  ASSERT_TRUE(write_file_atomic(dir / "transcript.md", "new transcript"));
  EXPECT_EQ(seen_target, "old transcript");
  EXPECT_EQ(seen_temp, "new transcript");
  EXPECT_TRUE(temp_name.starts_with("transcript.md.")) << temp_name;
  EXPECT_TRUE(temp_name.ends_with(".tmp")) << temp_name;
}

TEST_F(AtomicWrite, AMissingFolderFailsWhileCreatingTheTemporaryFile) {
  auto written = write_file_atomic(dir / "absent" / "meta.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write tmp: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST_F(AtomicWrite, AFailedRenameLeavesTheOldTargetAndNoTemporaryFile) {
  // A non-empty folder in the target's place cannot be replaced by a file.
  write_text(dir / "meta.json" / "keep", "kept");
  auto written = write_file_atomic(dir / "meta.json", "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("rename: ")) << written.error();
  EXPECT_EQ(read_text(dir / "meta.json" / "keep"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"meta.json"});
}

TEST_F(AtomicWrite, ConcurrentWritersOfOneTargetNeverMixTheirBytes) {
  // Writers of one target (and of targets that share a stem, PID.mp3 and PID.json) each get
  // a temporary file of their own: the target always ends up as one writer's whole content.
  constexpr int kWriters = 8;
  std::vector<std::string> contents;
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(200'000, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto target = dir / (i % 2 == 0 ? "pid.mp3" : "pid.json");
        EXPECT_TRUE(write_file_atomic(target, contents[i]));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const char* name : {"pid.mp3", "pid.json"}) {
    std::string final_bytes = read_text(dir / name);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_bytes), contents.end()) << name;
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"pid.json", "pid.mp3"}));
}

}  // namespace
}  // namespace vorn::storage
