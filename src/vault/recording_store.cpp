#include "src/vault/recording_store.h"

#include <mutex>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/error.h"
#include "src/storage/files.h"
#include "src/storage/names.h"

namespace vorn::vault {
namespace {

Status make_dirs(const fs::path& path, std::string_view what) {
  if (auto made = storage::create_dirs(path); !made) {
    return fail(fmt::format(fmt::runtime(what), made.error().message()));
  }
  return ok();
}

}  // namespace

Result<fs::path> RecordingStore::vault_dir() const {
  {
    std::shared_lock lock(vault_mutex_);
    if (vault_dir_) return *vault_dir_;
  }
  auto root = data_root_dir();
  if (!root) return fail(root.error());
  return *root / "vault";
}

std::optional<fs::path> RecordingStore::configured_vault_dir() const {
  std::shared_lock lock(vault_mutex_);
  return vault_dir_;
}

void RecordingStore::set_configured_vault_dir(fs::path path) {
  std::unique_lock lock(vault_mutex_);
  vault_dir_ = std::move(path);
}

void RecordingStore::replace_configured_vault_dir(std::optional<fs::path> path) {
  std::unique_lock lock(vault_mutex_);
  vault_dir_ = std::move(path);
}

Result<fs::path> RecordingStore::hidden_dir() const {
  auto vault = vault_dir();
  if (!vault) return fail(vault.error());
  return storage::hidden_folder_of(*vault);
}

Result<fs::path> RecordingStore::ensure_vault() const {
  auto vault = vault_dir();
  if (!vault) return fail(vault.error());
  if (auto made = make_dirs(*vault / "Attachments", "create vault attachments dir: {}"); !made)
    return fail(made.error());
  if (auto made = make_dirs(*vault / ".obsidian", "create .obsidian dir: {}"); !made) return fail(made.error());
  const fs::path app_json = *vault / ".obsidian" / "app.json";
  if (!storage::path_exists(app_json)) {
    // A plain write: this file belongs to the editor that may open the vault and is written
    // once, when absent.
    if (auto written = write_file_plain(app_json, kObsidianAppJson); !written) {
      return fail(fmt::format("write app.json: {}", errno_message(written.error().err)));
    }
  }
  if (auto made = make_dirs(storage::recordings_folder(storage::hidden_folder_of(*vault)),
                            "create vault .vorn/recordings dir: {}");
      !made) {
    return fail(made.error());
  }
  return vault;
}

Status RecordingStore::migrate_legacy_recordings() const {
  if (configured_vault_dir()) return ok();
  auto root = data_root_dir();
  if (!root) return fail(root.error());
  const fs::path legacy = *root / "recordings";
  if (!storage::is_dir(legacy)) return ok();
  auto vault = vault_dir();
  if (!vault) return fail(vault.error());
  const fs::path target = storage::recordings_folder(storage::hidden_folder_of(*vault));
  std::error_code ec;
  // Something there already (even a dangling link) is never merged into or replaced.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
    return ok();  // something is there already: never merge into it
  if (auto made = make_dirs(target.parent_path(), "create .vorn dir: {}"); !made) return made;
  fs::rename(legacy, target, ec);
  if (ec) return fail(fmt::format("migrate legacy recordings: {}", error_message(ec)));
  return ok();
}

Result<fs::path> RecordingStore::recording_dir(std::string_view id) const {
  if (auto valid = storage::validate_recording_id(id); !valid) return fail(valid.error());
  auto hidden = hidden_dir();
  if (!hidden) return fail(hidden.error());
  return storage::recordings_folder(*hidden) / std::string(id);
}

Result<fs::path> create_recording_dir(const fs::path& hidden_folder, std::string_view id) {
  if (auto valid = storage::validate_recording_id(id); !valid) return fail(valid.error());
  fs::path folder = storage::recordings_folder(hidden_folder) / std::string(id);
  if (auto made = make_dirs(folder, "create recording dir: {}"); !made) return fail(made.error());
  return folder;
}

}  // namespace vorn::vault
