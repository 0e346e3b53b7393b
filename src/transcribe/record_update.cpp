/*
 * Runs a caller's change against the record as it stands on disk, holding one lock across the
 * read, the change and the write, so a job's older copy cannot overwrite an update made under that
 * lock in between.
 */
#include "src/transcribe/record_update.h"

namespace vorn::transcribe::detail {

Result<storage::RecordingMeta> update_record(vault::RecordingStore& store, const std::filesystem::path& folder,
                                             const storage::RecordingMeta& fallback,
                                             const std::function<Status(storage::RecordingMeta&)>& work) {
  auto guard = store.record_locks().lock(folder);
  auto stored = storage::read_recording_meta(folder);
  storage::RecordingMeta meta = stored ? std::move(*stored) : fallback;
  // Only the record is withheld on failure; files that `work` has already touched stay as it left
  // them.
  if (auto done = work(meta); !done) return fail(done.error());
  if (auto written = storage::write_recording_meta(store.environment(), folder, meta); !written) return fail(written.error());
  return meta;
}

}  // namespace vorn::transcribe::detail
