#include "src/vault/stale_temps.h"

#include <unistd.h>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/log.h"
#include "src/storage/files.h"
#include "src/storage/names.h"

namespace vorn::vault {

namespace {

// Followed through links: the user's own folders (the vault, its Attachments, the data root).
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

// The recording folders of the vault, real folders only: a link in the place of one was not
// made by the program, and nothing is removed through it.
std::vector<fs::path> recording_folders(const fs::path& vault) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(storage::recordings_folder(storage::hidden_folder_of(vault)), ec)) {
    if (storage::is_dir_no_follow(entry.path())) folders.push_back(entry.path());
  }
  return folders;
}

}  // namespace

std::vector<fs::path> atomic_write_folders(const RecordingStore& store, const fs::path& settings_folder) {
  std::vector<fs::path> folders;
  if (auto vault = store.vault_dir()) {
    folders.push_back(*vault);
    folders.push_back(*vault / "Attachments");
    for (fs::path& folder : recording_folders(*vault)) folders.push_back(std::move(folder));
  }
  if (auto root = store.data_root_dir()) {
    folders.push_back(*root / "pending-uploads");
    folders.push_back(*root / "models");
    // A draft's record is written whole beside its audio; a link in the folder's place is
    // not the program's and nothing is removed through it.
    if (storage::is_dir_no_follow(*root / "drafts")) folders.push_back(*root / "drafts");
  }
  if (!settings_folder.empty()) folders.push_back(settings_folder);
  return folders;
}

std::vector<fs::path> remove_stale_temporaries(const RecordingStore& store, const fs::path& settings_folder,
                                               fs::file_time_type before) {
  std::vector<fs::path> removed;
  for (const fs::path& folder : atomic_write_folders(store, settings_folder)) {
    // Each folder by itself: the vault's top level never leads into the user's subfolders.
    if (!is_folder(folder)) continue;
    auto gone = remove_stale_atomic_temps(folder, before);
    removed.insert(removed.end(), gone.begin(), gone.end());
  }
  return removed;
}

std::vector<fs::path> remove_empty_recording_folders(const RecordingStore& store) {
  std::vector<fs::path> removed;
  auto vault = store.vault_dir();
  if (!vault) return removed;
  for (const fs::path& folder : recording_folders(*vault)) {
    // rmdir removes a folder only while it is empty: one that holds anything stays.
    if (::rmdir(folder.c_str()) != 0) continue;
    log_line(fmt::format("removed empty recording folder {}", folder.string()));
    removed.push_back(folder);
  }
  return removed;
}

}  // namespace vorn::vault
