/*
 * Checks that replacing a file is all or nothing, on its own, under concurrent writers, and
 * through an environment whose hook runs before each write. Failures are provoked with a missing
 * folder, a folder standing in the target's place and a refusing hook; afterwards the old content
 * must still be there. Listing the folder shows whether a temporary file was left behind.
 */
#include "src/storage/store_write.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/storage/environment.h"
#include "src/storage/locks.h"
#include "src/storage/records.h"
#include "tests/unit/storage/store_fixtures.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_text(dir / "meta.json", "old");
  ASSERT_TRUE(write_file_atomic(dir / "meta.json", "new content"));
  EXPECT_EQ(read_text(dir / "meta.json"), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"meta.json"});
}

// The two failures come at different steps. The missing folder stops the write at the temporary
// file; the blocked target fails only at the rename, when a temporary file already exists and has
// to be removed.
TEST(AtomicWrite, FailuresLeaveTheOldTargetAndNoTemporaryFile) {
  TempDir dir;
  auto missing = write_file_atomic(dir / "absent" / "meta.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "write tmp: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));

  // A non-empty folder in the target's place cannot be replaced by a file.
  write_text(dir / "meta.json" / "keep", "kept");
  auto blocked = write_file_atomic(dir / "meta.json", "new");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("rename: ")) << blocked.error();
  EXPECT_EQ(read_text(dir / "meta.json" / "keep"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"meta.json"});
}

TEST(AtomicWrite, ReadersAndConcurrentWritersOnlyEverSeeWholeFiles) {
  // Writers of one target, and of targets sharing a stem (PID.mp3 and PID.json), each get
  // a temporary file of their own; a reader meanwhile sees some writer's whole content.
  TempDir dir;
  constexpr int kWriters = 6;
  std::vector<std::string> contents;
  // Each content is 300,000 copies of one letter, 'a' to 'f', so a file mixing two writers or cut
  // short equals none of them.
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(300'000, static_cast<char>('a' + i)));
  // The target must exist before the reader starts, or its first read could find no file and count
  // as torn.
  write_text(dir / "pid.mp3", contents[0]);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = read_text(dir / "pid.mp3");
      if (std::find(contents.begin(), contents.end(), seen) == contents.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        // Writers 0, 2 and 4 share pid.mp3 and 1, 3 and 5 share pid.json, so each target is
        // replaced 30 times.
        EXPECT_TRUE(write_file_atomic(dir / (i % 2 == 0 ? "pid.mp3" : "pid.json"), contents[i]));
      }
    });
  }
  // The order matters: the reader runs until all writers have finished, and is joined before its
  // count is checked.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  for (const char* name : {"pid.mp3", "pid.json"}) {
    std::string final_bytes = read_text(dir / name);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_bytes), contents.end()) << name;
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"pid.json", "pid.mp3"}));
}

TEST(AtomicWrite, TheEnvironmentsHookSeesTheStoresWrites) {
  TempDir dir;
  std::vector<std::string> seen;
  testing::BeforeWrite before = [&](const std::filesystem::path& target) { seen.push_back(target.filename()); };
  // The environment keeps a pointer to the hook, so the hook and the list it fills must outlive
  // it.
  const Environment env = testing::environment_with_write_hook(dir.path(), &before);
  ASSERT_TRUE(write_file_atomic(env, dir / "a.txt", "one"));
  ASSERT_TRUE(write_recording_meta(env, dir.path(), testing::meta_of("r", "2024-05-01T10:00:00Z")));
  RecordLocks locks;
  ASSERT_TRUE(update_recording_meta(locks, env, dir.path(), [](RecordingMeta& meta) -> Status {
    meta.title = "changed";
    return ok();
  }));
  // One entry per write: the direct one, the metadata write and the update, which also goes
  // through the hook.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "meta.json", "meta.json"}));
  EXPECT_EQ(read_text(dir / "a.txt"), "one");
  EXPECT_EQ(read_recording_meta(dir.path())->title, "changed");

  // A hook that fails is the write's failure; the variables stay those of the environment.
  const Environment refusing =
      env.with_write_hook([](const std::filesystem::path&) -> Status { return fail("rename: refused"); });
  // The hook runs before the disk is touched, so its error comes back unchanged and the file keeps
  // "one".
  EXPECT_EQ(write_file_atomic(refusing, dir / "a.txt", "two").error(), "rename: refused");
  EXPECT_EQ(read_text(dir / "a.txt"), "one");
  EXPECT_EQ(refusing.get("MORVA_ROOT"), dir.path().string());
  // Without a hook, the environment writes straight to the disk.
  ASSERT_TRUE(write_file_atomic(Environment::fixed({}), dir / "b.txt", "plain"));
  EXPECT_EQ(read_text(dir / "b.txt"), "plain");
}

}  // namespace
}  // namespace vorn::storage
