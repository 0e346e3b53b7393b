#pragma once
// Internal to src/transcribe: the one way the jobs change a recording's "meta.json" after
// they wrote it first. A job can run for a long time (the companion), and meanwhile the
// user may rename the recording; a job therefore never writes back the record it read
// earlier, but applies its own fields to the newest record under the store's record lock.
#include <filesystem>
#include <functional>

#include "src/core/result.h"
#include "src/storage/records.h"
#include "src/vault/recording_store.h"

namespace vorn::transcribe::detail {

// Under the record lock of `folder`: reads the stored record (or, when it cannot be read,
// takes `fallback`, the job's own copy), lets `work` change it and do the file work that
// must see the same record, then writes the record. When `work` fails nothing is written
// and its error is returned; a write failure is returned as the write's text. Blocking.
Result<storage::RecordingMeta> update_record(vault::RecordingStore& store, const std::filesystem::path& folder,
                                             const storage::RecordingMeta& fallback,
                                             const std::function<Status(storage::RecordingMeta&)>& work);

// The same when the change is plain field assignments.
inline Result<storage::RecordingMeta> update_fields(vault::RecordingStore& store, const std::filesystem::path& folder,
                                                    const storage::RecordingMeta& fallback,
                                                    const std::function<void(storage::RecordingMeta&)>& change) {
  return update_record(store, folder, fallback, [&change](storage::RecordingMeta& meta) {
    change(meta);
    return ok();
  });
}

}  // namespace vorn::transcribe::detail
