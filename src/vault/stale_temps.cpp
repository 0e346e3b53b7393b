#include "src/vault/stale_temps.h"

#include "src/core/atomic_write.h"
#include "src/storage/names.h"

namespace vorn::vault {

namespace {

// Followed through links, as the program's own writes follow them.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

}  // namespace

std::vector<fs::path> atomic_write_folders(const RecordingStore& store, const fs::path& settings_folder) {
  std::vector<fs::path> folders;
  if (auto vault = store.vault_dir()) {
    folders.push_back(*vault);
    folders.push_back(*vault / "Attachments");
    const fs::path recordings = storage::recordings_folder(storage::hidden_folder_of(*vault));
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(recordings, ec)) {
      if (is_folder(entry.path())) folders.push_back(entry.path());
    }
  }
  if (auto root = store.data_root_dir()) {
    folders.push_back(*root / "pending-uploads");
    folders.push_back(*root / "models");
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

}  // namespace vorn::vault
