#include "src/storage/locks.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/storage/store_fixtures.h"

namespace vorn::storage {
namespace {

using testing::add_recording;
using testing::meta_of;
using testing::TempDir;

// Two editors of one record: a job that sets `notesError` and a user's rename. Whichever
// holds the lock, the other one's change must survive. The hook lets the second editor
// arrive at the lock exactly while the first one is inside it.
class RecordLockRace : public ::testing::Test {
 protected:
  void SetUp() override { folder = add_recording(dir / ".vorn", meta_of("r", "2024-05-01T10:00:00Z")); }

  Status job() {
    return update_recording_meta(locks, folder, [](RecordingMeta& meta) {
      meta.notes_error = "notes failed";
      return ok();
    });
  }
  Status rename() {
    return update_recording_meta(locks, folder, [](RecordingMeta& meta) {
      meta.title = "Renamed";
      meta.title_is_default = false;
      return ok();
    });
  }

  TempDir dir;
  RecordLocks locks;
  std::filesystem::path folder;
};

TEST_F(RecordLockRace, ARenameArrivingDuringAJobWriteIsKept) {
  // The job reads the record, the rename arrives and must wait; the job writes back; the
  // rename then reads the job's record and adds its title.
  std::promise<void> rename_at_lock;
  int hook_calls = 0;
  locks.set_wait_hook_for_tests([&](const std::filesystem::path&) {
    if (++hook_calls == 2) rename_at_lock.set_value();
  });
  std::thread renamer;
  Status job_result = update_recording_meta(locks, folder, [&](RecordingMeta& meta) {
    renamer = std::thread([&] { EXPECT_TRUE(rename()); });
    rename_at_lock.get_future().wait();
    meta.notes_error = "notes failed";
    return ok();
  });
  ASSERT_TRUE(job_result);
  renamer.join();
  auto meta = read_recording_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Renamed");
  EXPECT_EQ(meta->notes_error, "notes failed");
}

TEST_F(RecordLockRace, AJobArrivingDuringARenameDoesNotRevertIt) {
  std::promise<void> job_at_lock;
  int hook_calls = 0;
  locks.set_wait_hook_for_tests([&](const std::filesystem::path&) {
    if (++hook_calls == 2) job_at_lock.set_value();
  });
  std::thread job_thread;
  Status rename_result = update_recording_meta(locks, folder, [&](RecordingMeta& meta) {
    job_thread = std::thread([&] { EXPECT_TRUE(job()); });
    job_at_lock.get_future().wait();
    meta.title = "Renamed";
    return ok();
  });
  ASSERT_TRUE(rename_result);
  job_thread.join();
  auto meta = read_recording_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Renamed");
  EXPECT_EQ(meta->notes_error, "notes failed");
}

TEST_F(RecordLockRace, AFailedChangeLeavesTheFileAsItWas) {
  auto before = testing::read_text(folder / "meta.json");
  Status result = update_recording_meta(locks, folder, [](RecordingMeta& meta) {
    meta.title = "half done";
    return Status(fail("rename attachment: denied"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "rename attachment: denied");
  EXPECT_EQ(testing::read_text(folder / "meta.json"), before);

  auto missing = update_recording_meta(locks, dir / "none", [](RecordingMeta&) { return ok(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read meta: No such file or directory (os error 2)");
}

TEST(AppendLocks, OneMutexPerRecordingId) {
  AppendLocks locks;
  auto a = locks.append_lock_for("a");
  EXPECT_EQ(a, locks.append_lock_for("a"));
  EXPECT_NE(a, locks.append_lock_for("b"));
  // Holding an append lock does not hold the record lock of that recording.
  AsyncMutex::Guard append = a->try_lock();
  ASSERT_TRUE(append.holds());
  RecordLocks records;
  auto guard = records.lock("/vault/.vorn/recordings/a");
}

}  // namespace
}  // namespace vorn::storage
