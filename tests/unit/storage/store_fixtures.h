#pragma once
// Recording folders made by hand for the store's tests.
#include <filesystem>
#include <functional>
#include <string>

#include "src/core/atomic_write.h"
#include "src/storage/environment.h"
#include "src/storage/records.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::testing {

// Runs with the target just before a write of the store; tests change the disk there (a
// failing write, a file appearing mid-operation). Empty: nothing happens.
using BeforeWrite = std::function<void(const std::filesystem::path& target)>;

// The store's environment over data root `root`, which runs `*before_write` before each of
// the store's writes. `before_write` must outlive the environment.
inline storage::Environment environment_with_write_hook(const std::filesystem::path& root,
                                                        const BeforeWrite* before_write) {
  return storage::Environment::fixed({{"MORVA_ROOT", root.string()}})
      .with_write_hook([before_write](const std::filesystem::path& target) -> Status {
        if (*before_write) (*before_write)(target);
        return ok();
      });
}

inline storage::RecordingMeta meta_of(std::string id, std::string created_at,
                                      storage::RecordingStatus status = storage::RecordingStatus::kDone,
                                      uint64_t duration = 60) {
  storage::RecordingMeta meta;
  meta.id = std::move(id);
  meta.title = "Recording " + meta.id;
  meta.created_at = std::move(created_at);
  meta.duration_seconds = duration;
  meta.status = status;
  return meta;
}

// HIDDEN/recordings/ID with its meta.json; returns the folder.
inline std::filesystem::path add_recording(const std::filesystem::path& hidden, const storage::RecordingMeta& meta) {
  auto folder = hidden / "recordings" / meta.id;
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(storage::write_recording_meta(folder, meta));
  return folder;
}

}  // namespace vorn::testing
