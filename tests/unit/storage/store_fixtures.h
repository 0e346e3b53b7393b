#pragma once
// Recording folders made by hand for the store's tests.
#include <filesystem>
#include <string>

#include "src/storage/records.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::testing {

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
