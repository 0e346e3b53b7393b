#include "src/vault/recording_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/error.h"
#include "src/core/fd.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/own_folders.h"

namespace vorn::vault {
namespace {

Status make_dirs(const fs::path& path, std::string_view what) {
  if (auto made = storage::create_dirs(path); !made) {
    return fail(fmt::format(fmt::runtime(what), made.error().message()));
  }
  return ok();
}

// Copies the regular file `from` to the new file `to`, flushed to the disk.
Status copy_file_whole(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return fail(fmt::format("{}: {}", from.string(), errno_message(errno)));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return fail(fmt::format("{}: {}", to.string(), errno_message(errno)));
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fmt::format("{}: {}", from.string(), errno_message(errno)));
    if (got == 0) break;
    if (int err = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))); err != 0)
      return fail(fmt::format("{}: {}", to.string(), errno_message(err)));
  }
  if (::fsync(out.get()) != 0) return fail(fmt::format("{}: {}", to.string(), errno_message(errno)));
  if (int err = out.close(); err != 0) return fail(fmt::format("{}: {}", to.string(), errno_message(err)));
  return ok();
}

// Copies the folder `from` into the new folder `to`: folders, regular files and links (as
// links, never followed); anything else cannot be copied and fails the copy.
Status copy_tree(const fs::path& from, const fs::path& to) {
  if (::mkdir(to.c_str(), 0755) != 0) return fail(fmt::format("{}: {}", to.string(), errno_message(errno)));
  std::error_code ec;
  fs::directory_iterator entries(from, ec);
  if (ec) return fail(fmt::format("{}: {}", from.string(), error_message(ec)));
  for (const fs::directory_entry& entry : entries) {
    const fs::path source = entry.path();
    const fs::path copy = to / source.filename();
    const fs::file_status status = fs::symlink_status(source, ec);
    Status done;
    if (fs::is_directory(status)) {
      done = copy_tree(source, copy);
    } else if (fs::is_regular_file(status)) {
      done = copy_file_whole(source, copy);
    } else if (fs::is_symlink(status)) {
      fs::copy_symlink(source, copy, ec);
      if (ec) done = fail(fmt::format("{}: {}", copy.string(), error_message(ec)));
    } else {
      done = fail(fmt::format("{}: neither a file nor a folder", source.string()));
    }
    if (!done) return done;
  }
  sync_folder(to);
  return ok();
}

// The legacy folder moved to another file system: copied whole into a staging folder beside
// `target`, which then takes the target's name; only then is the old folder removed. A copy
// that fails (or a killed one, found at the next try) leaves the old folder as it was and no
// part of the copy.
Status move_across_file_systems(const fs::path& legacy, const fs::path& target) {
  const fs::path staging = target.parent_path() / ".recordings.migrating";
  std::error_code ec;
  fs::remove_all(staging, ec);  // a copy a killed start left
  Status copied = copy_tree(legacy, staging);
  if (copied && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    copied = fail(errno_message(errno));
  if (!copied) {
    fs::remove_all(staging, ec);
    return copied;
  }
  sync_folder(target.parent_path());
  fs::remove_all(legacy, ec);
  if (ec) return fail(fmt::format("copied, but the old folder stays: {}", error_message(ec)));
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
  // The editor's folder: a link there (people share one editor setup between vaults) is
  // left as it is, nothing is written through it.
  const fs::path editor = *vault / ".obsidian";
  if (std::error_code ec; !fs::is_symlink(fs::symlink_status(editor, ec))) {
    if (auto made = storage::make_own_dirs(*vault, ".obsidian", "create .obsidian dir: {}"); !made)
      return fail(made.error());
    // A plain write: this file belongs to the editor that may open the vault and is written
    // once, when absent. Anything in its place, a link included, is left alone.
    const fs::path app_json = editor / "app.json";
    if (fs::symlink_status(app_json, ec).type() == fs::file_type::not_found) {
      if (auto written = write_file_plain(app_json, kObsidianAppJson, PlainFile{.exclusive = true});
          !written && written.error().err != EEXIST) {
        return fail(fmt::format("write app.json: {}", errno_message(written.error().err)));
      }
    }
  }
  if (auto made = storage::make_own_dirs(*vault, ".vorn/recordings", "create vault .vorn/recordings dir: {}"); !made)
    return fail(made.error());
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
  if (auto made = storage::make_own_dirs(*vault, ".vorn", "create .vorn dir: {}"); !made) return fail(made.error());
  if (::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int err = errno;
  if (err != EXDEV) return fail(errno_message(err));
  return move_across_file_systems(legacy, target);
}

Result<fs::path> RecordingStore::recording_dir(std::string_view id) const {
  if (auto valid = storage::validate_recording_id(id); !valid) return fail(valid.error());
  auto hidden = hidden_dir();
  if (!hidden) return fail(hidden.error());
  return storage::recordings_folder(*hidden) / std::string(id);
}

Result<fs::path> create_recording_dir(const fs::path& hidden_folder, std::string_view id) {
  if (auto valid = storage::validate_recording_id(id); !valid) return fail(valid.error());
  return storage::make_own_dirs(hidden_folder.parent_path(),
                                fs::path(hidden_folder.filename()) / "recordings" / std::string(id),
                                "create recording dir: {}");
}

}  // namespace vorn::vault
