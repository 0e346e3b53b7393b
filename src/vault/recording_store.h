#pragma once
// The recordings store's process-wide items, owned by the application context (one object
// per process; each test builds its own):
//   - the configured vault folder, behind a reader-writer lock;
//   - the per-recording record locks that serialise every read-change-write of a
//     "meta.json";
//   - the per-recording append locks of the finalize jobs;
//   - what the library's listing read before (listing_cache.h).
// And the folder rules built on them: the data root, the vault and its layout, the legacy
// migration and the recording folders.
//
// Threads: every member may be called from any thread. The vault lock is held only to copy
// or replace the path, never during file work.
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/core/result.h"
#include "src/storage/draft.h"
#include "src/storage/environment.h"
#include "src/storage/locks.h"
#include "src/storage/records.h"
#include "src/vault/listing_cache.h"

namespace vorn::vault {

namespace fs = std::filesystem;

// The 44 bytes of ".obsidian/app.json" that a new vault gets.
inline constexpr std::string_view kObsidianAppJson = "{\n  \"attachmentFolderPath\": \"Attachments\"\n}\n";

class RecordingStore {
 public:
  explicit RecordingStore(storage::Environment env)
      : env_(std::move(env)), drafts_([this](const fs::path& audio) { return env_.before_write(audio); }) {}
  RecordingStore(const RecordingStore&) = delete;
  RecordingStore& operator=(const RecordingStore&) = delete;

  const storage::Environment& env() const { return env_; }

  // The data root, looked up afresh ("neither HOME nor USERPROFILE is set").
  Result<fs::path> data_root_dir() const { return storage::data_root_dir(env_); }

  // The configured vault folder, else DATA_ROOT/vault (not created here).
  Result<fs::path> vault_dir() const;
  std::optional<fs::path> configured_vault_dir() const;
  void set_configured_vault_dir(fs::path path);
  // Puts back an earlier value, absence included (the default vault).
  void replace_configured_vault_dir(std::optional<fs::path> path);

  // VAULT/.vorn, the hidden folder of the program (not created here).
  Result<fs::path> hidden_dir() const;

  // Makes VAULT/Attachments, VAULT/.obsidian (with app.json when it is absent) and
  // VAULT/.vorn/recordings, in that order; returns the vault. An existing app.json is never
  // read or changed. "create vault attachments dir: {}", "create .obsidian dir: {}",
  // "write app.json: {}", "create vault .vorn/recordings dir: {}".
  Result<fs::path> ensure_vault() const;

  // Moves DATA_ROOT/recordings to VAULT/.vorn/recordings when no vault is configured, the old
  // folder is a directory and the new one does not exist. On another file system the folder
  // is copied whole and the old one removed only then; a copy that fails leaves the old
  // folder as it was and nothing of the copy. Fails with "create .vorn dir: {}" or the
  // move's own text (the system's message, or the copy's: "{path}: {message}"), which the
  // callers log as "migrate legacy recordings: {}".
  Status migrate_legacy_recordings() const;

  // VAULT/.vorn/recordings/ID after checking the id ("invalid recording id: {}"); the folder
  // is not created.
  Result<fs::path> recording_dir(std::string_view id) const;

  // The environment the store was built with; its writer writes the store's files.
  const storage::Environment& environment() const { return env_; }
  storage::RecordLocks& record_locks() { return record_locks_; }

  // The append mutex of recording `id` (held across a whole append).
  std::shared_ptr<AsyncMutex> append_lock_for(const std::string& id) { return append_locks_.append_lock_for(id); }
  // The drafts of the recordings under way (storage/draft.h).
  storage::DraftBook& drafts() { return drafts_; }
  const storage::DraftBook& drafts() const { return drafts_; }

  // The listing's entries, checked against the disk at each use: reading through it never
  // changes what a listing answers, so a const store may fill it.
  ListingCache& listing_cache() const { return listing_cache_; }

 private:
  const storage::Environment env_;
  mutable std::shared_mutex vault_mutex_;
  std::optional<fs::path> vault_dir_;  // guarded by vault_mutex_
  storage::RecordLocks record_locks_;
  storage::AppendLocks append_locks_;
  storage::DraftBook drafts_;
  mutable ListingCache listing_cache_;
};

// Creates HIDDEN/recordings/ID with its missing parents and returns it; an existing folder
// is fine. "invalid recording id: {}", "create recording dir: {}".
Result<fs::path> create_recording_dir(const fs::path& hidden_folder, std::string_view id);

}  // namespace vorn::vault
