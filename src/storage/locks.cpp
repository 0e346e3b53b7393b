/*
 * Hands out one mutex per recording folder and one async mutex per recording id, and runs a
 * metadata read, edit and write under the folder's mutex. Entries are created on first request and
 * shared by pointer, so callers with the same key meet at the same mutex.
 */
#include "src/storage/locks.h"

#include "src/storage/environment.h"

namespace vorn::storage {

RecordLocks::Guard RecordLocks::lock(const std::filesystem::path& folder) {
  std::shared_ptr<std::mutex> mutex;
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard table(mutex_);
    // The key is the normalised text of the path: "a/./b" and "a/b" share a mutex, a relative and
    // an absolute spelling do not.
    auto& entry = locks_[folder.lexically_normal().string()];
    if (!entry) entry = std::make_shared<std::mutex>();
    mutex = entry;
    hook = wait_hook_;
  }
  // The table lock is released by now, so waiting for one busy folder does not block lookups of
  // others.
  if (hook) hook(folder);
  return Guard(std::move(mutex));
}

void RecordLocks::set_wait_hook_for_tests(std::function<void(const std::filesystem::path& folder)> hook) {
  std::lock_guard table(mutex_);
  wait_hook_ = std::move(hook);
}

Status update_recording_meta(RecordLocks& locks, const std::filesystem::path& folder,
                             const std::function<Status(RecordingMeta&)>& change) {
  return update_recording_meta(locks, Environment::process(), folder, change);
}

Status update_recording_meta(RecordLocks& locks, const Environment& env, const std::filesystem::path& folder,
                             const std::function<Status(RecordingMeta&)>& change) {
  auto guard = locks.lock(folder);
  auto meta = read_recording_meta(folder);
  if (!meta) return fail(meta.error());
  if (auto changed = change(*meta); !changed) return changed;
  return write_recording_meta(env, folder, *meta);
}

std::shared_ptr<AsyncMutex> AppendLocks::append_lock_for(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& entry = locks_[id];
  if (!entry) entry = std::make_shared<AsyncMutex>();
  return entry;
}

}  // namespace vorn::storage
