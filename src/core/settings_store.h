#pragma once
// Key-value JSON files of the application folder ("settings.json", "session.json"): one
// in-process object per file, shared by the back end and every page, saved on each change.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/atomic_write.h"
#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn {

// The application's own folder: $XDG_CONFIG_HOME (when set and absolute, else
// $HOME/.config) followed by `identifier`.
std::filesystem::path app_config_dir(std::string_view identifier);

// One JSON object kept in memory and in its file. Top-level keys keep their insertion order.
//
// A missing file is an empty store. A file that cannot be read fails open() with
// "read {path}: {system message}". A file that is not a JSON object (corrupt, truncated) is
// never overwritten: open() moves it aside to "<name>.corrupt" (or "<name>.corrupt.N" when
// that exists), logs one line, and starts empty, so the user's settings can still be saved
// and the old bytes stay for inspection.
//
// Every change is saved at once through write_file_atomic; when saving fails the change is
// taken back in memory and the store's error text returned, so memory and file agree.
// The folder is created 0700 on first save; the file is 0600 with FileAccess::kPrivate.
// Thread-safe: every member takes mutex_.
class SettingsStore {
 public:
  static Result<std::shared_ptr<SettingsStore>> open(std::filesystem::path path,
                                                     FileAccess access = FileAccess::kShared);

  const std::filesystem::path& path() const { return path_; }

  std::optional<json::Value> get(std::string_view key) const;
  bool has(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::vector<json::Value> values() const;
  std::vector<std::pair<std::string, json::Value>> entries() const;
  std::size_t length() const;

  // Sets and saves. A key already there keeps its place.
  Status set(std::string_view key, json::Value value);
  // Removes and saves; true when the key was there (nothing is written otherwise).
  Result<bool> remove(std::string_view key);
  // Empties the store and saves.
  Status clear();
  // The same as clear (this store has no defaults).
  Status reset();
  // Reads the file again (a missing file empties the store; a corrupt one fails, memory kept).
  Status reload();
  // Writes the current content.
  Status save();

 private:
  SettingsStore(std::filesystem::path path, FileAccess access);
  Status save_locked(const json::Value& content) const;

  const std::filesystem::path path_;
  const FileAccess access_;
  mutable std::mutex mutex_;
  json::Value content_ = json::Value::object();  // guarded by mutex_
};

// The application folder's stores by file name: each name gives the one shared object.
// Thread-safe (mutex_).
class StoreRegistry {
 public:
  // `private_names` are written 0600 (the session store by default).
  explicit StoreRegistry(std::filesystem::path folder,
                         std::set<std::string, std::less<>> private_names = {"session.json"});

  const std::filesystem::path& folder() const { return folder_; }

  // The store of `name` in the folder, opened on first use. A name that is empty, holds '/',
  // '\', NUL or "..", fails with "invalid store name: {name}"; open failures pass through.
  Result<std::shared_ptr<SettingsStore>> load(std::string_view name);

 private:
  const std::filesystem::path folder_;
  const std::set<std::string, std::less<>> private_names_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SettingsStore>, std::less<>> stores_;  // guarded by mutex_
};

// A switch as the settings hold it: on unless it is stored as false (absent, as in an older
// store, or of another type, it is on).
inline bool switched_on(const std::optional<json::Value>& stored) {
  return !(stored && stored->is_boolean() && !stored->get<bool>());
}

// The switch `key` of the store `name`: a store that cannot be opened leaves it on too.
inline bool switched_on(StoreRegistry& stores, std::string_view name, std::string_view key) {
  auto store = stores.load(name);
  return !store || switched_on((*store)->get(key));
}

}  // namespace vorn
