#pragma once
// The two kinds of per-recording lock of the store.
//
// RecordLocks: one short lock per recording folder around the commit steps of every change
// of that recording (re-read the record, write, rename: a finalize's audio and records, an
// append's join, a rename, a notes job's note and title, the retries), so a change made by
// one caller (a user's rename) is never undone by another (a job writing back the record it
// read earlier) and no two of them interleave their files. Held only for that file work,
// never across a companion run or a network wait, so a rename never waits for a notes run.
//
// AppendLocks: one AsyncMutex per recording id that serialises appends into that
// recording; its holder keeps it across the whole append, companion run included. It
// guards no data of its own and is a different lock from the record lock: an append takes
// the record lock only around each of its own meta.json updates.
//
// Both tables keep their entries for the life of the process (one small entry per
// recording touched). Thread-safe.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/core/async_mutex.h"
#include "src/core/result.h"
#include "src/storage/records.h"

namespace vorn::storage {

class RecordLocks {
 public:
  // Holds the lock of one recording folder until destroyed.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}

   private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
  };

  // Blocks until the lock of `folder` is the caller's. Not re-entrant.
  Guard lock(const std::filesystem::path& folder);

  // Test hook: runs on the locking thread just before it waits for a folder's lock (whether
  // or not the lock is free). Empty removes it.
  void set_wait_hook_for_tests(std::function<void(const std::filesystem::path& folder)> hook);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;     // by folder; guarded by mutex_
  std::function<void(const std::filesystem::path&)> wait_hook_;  // guarded by mutex_
};

// Reads "meta.json" of `folder`, lets `change` edit the record and writes it back, all under
// the folder's record lock; the record is read inside the lock, so the change applies to
// the newest content. A read failure ("read meta: {}", "parse meta: {}") or an error of
// `change` leaves the file as it was and is returned; so is a write failure.
// `change` runs on the calling thread with the lock held: it must not take the same lock.
// With an environment, the record is written through its writer.
Status update_recording_meta(RecordLocks& locks, const std::filesystem::path& folder,
                             const std::function<Status(RecordingMeta&)>& change);
Status update_recording_meta(RecordLocks& locks, const Environment& env, const std::filesystem::path& folder,
                             const std::function<Status(RecordingMeta&)>& change);

class AppendLocks {
 public:
  // The mutex of recording `id`, created unlocked on first use. The table's own lock is held
  // only for the lookup; the caller then waits for the returned mutex.
  std::shared_ptr<AsyncMutex> append_lock_for(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_;  // guarded by mutex_
};

}  // namespace vorn::storage
