/*
 * Holds one JSON object in memory for each settings file and writes the whole object back on every
 * change. A change is made on a copy, saved, and only then moved into content_, so a failed save
 * leaves the memory as it was. The public methods take mutex_ themselves, while save_locked relies
 * on its caller holding it. StoreRegistry hands out one shared store per name, so users of the
 * same file share its lock and content.
 */
#include "src/core/settings_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/log.h"

namespace vorn {

namespace fs = std::filesystem;

fs::path app_config_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules have a relative path ignored: with XDG_CONFIG_HOME=conf and HOME=/home/u the
  // folder is under /home/u/.config. Without a HOME it is under .config in the working directory.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / identifier;
}

namespace {

// The file's bytes; nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the exists() call below may change errno.
    int err = errno;
    std::error_code ec;
    // Only a certain "not there" counts as missing. If the check itself fails, for example on a
    // folder that may not be searched, the file is reported as unreadable.
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
    return fail(fmt::format("read {}: {}", path.string(), errno_message(err ? err : EIO)));
  }
  std::ostringstream bytes;
  // An empty file comes back as an empty string, not as nullopt, so the callers parse it instead
  // of taking it for missing.
  bytes << in.rdbuf();
  if (in.bad()) return fail(fmt::format("read {}: {}", path.string(), errno_message(EIO)));
  return std::optional<std::string>(bytes.str());
}

// Malformed JSON and valid JSON of another kind, such as an array, fail alike; the caller decides
// what happens to the file.
Result<json::Value> parse_object(const fs::path& path, std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return fail(fmt::format("parse {}: {}", path.string(), parsed.error()));
  if (!parsed->is_object()) return fail(fmt::format("parse {}: the file does not hold a JSON object", path.string()));
  return std::move(*parsed);
}

// Moves a corrupt file out of the way under a name that is not taken yet.
Status move_aside(const fs::path& path) {
  // Tries .corrupt, then .corrupt.1 up to .corrupt.999, and gives up after that.
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = path;
    aside += n == 0 ? std::string(".corrupt") : fmt::format(".corrupt.{}", n);
    std::error_code ec;
    // rename replaces an existing target, so a name is used only when it is known to be free; a
    // failed check counts as taken.
    if (fs::exists(aside, ec) || ec) continue;
    fs::rename(path, aside, ec);
    if (ec) return fail(fmt::format("move aside {}: {}", path.string(), error_message(ec)));
    log_line(fmt::format("settings-store: {} was unreadable and was kept as {}", path.string(), aside.string()));
    return ok();
  }
  return fail(fmt::format("move aside {}: too many corrupt copies", path.string()));
}

}  // namespace

SettingsStore::SettingsStore(fs::path path, FileAccess access) : path_(std::move(path)), access_(access) {}

// A missing file gives a store without creating the file; the first save does that.
Result<std::shared_ptr<SettingsStore>> SettingsStore::open(fs::path path, FileAccess access) {
  auto store = std::shared_ptr<SettingsStore>(new SettingsStore(std::move(path), access));
  auto bytes = read_file(store->path_);
  // A file that exists but cannot be read fails the open. Going on without its content would let
  // the next save replace it.
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return store;
  auto content = parse_object(store->path_, **bytes);
  if (content) {
    store->content_ = std::move(*content);
    return store;
  }
  log_line(fmt::format("settings-store: {}", content.error()));
  // If the corrupt file cannot be moved, the open fails, since a later save would overwrite the
  // only copy.
  if (auto moved = move_aside(store->path_); !moved) return fail(moved.error());
  return store;
}

// Returns a copy, which stays valid after the lock is released and does not follow later changes.
std::optional<json::Value> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return *it;
}

bool SettingsStore::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return content_.contains(key);
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : content_.items()) out.push_back(key);
  return out;
}

std::vector<json::Value> SettingsStore::values() const {
  std::lock_guard lock(mutex_);
  std::vector<json::Value> out;
  for (const auto& [key, value] : content_.items()) out.push_back(value);
  return out;
}

// Pairs are gathered under one lock. Separate calls to keys() and values() may see different
// states if another thread writes in between.
std::vector<std::pair<std::string, json::Value>> SettingsStore::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& [key, value] : content_.items()) out.emplace_back(key, value);
  return out;
}

std::size_t SettingsStore::length() const {
  std::lock_guard lock(mutex_);
  return content_.size();
}

// The lock is held through the file write, so changes reach the disk in the order they are made,
// and readers wait meanwhile.
Status SettingsStore::set(std::string_view key, json::Value value) {
  std::lock_guard lock(mutex_);
  json::Value next = content_;
  next[std::string(key)] = std::move(value);
  if (auto saved = save_locked(next); !saved) return saved;
  content_ = std::move(next);
  return ok();
}

Result<bool> SettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Removing an absent key succeeds with false and does not write the file.
  if (!content_.contains(key)) return false;
  json::Value next = content_;
  next.erase(std::string(key));
  if (auto saved = save_locked(next); !saved) return fail(saved.error());
  content_ = std::move(next);
  return true;
}

Status SettingsStore::clear() {
  std::lock_guard lock(mutex_);
  json::Value next = json::Value::object();
  if (auto saved = save_locked(next); !saved) return saved;
  content_ = std::move(next);
  return ok();
}

Status SettingsStore::reset() { return clear(); }

// Unlike open(), this leaves a corrupt file where it is and keeps the current content on any
// error. A missing file empties the store.
Status SettingsStore::reload() {
  std::lock_guard lock(mutex_);
  auto bytes = read_file(path_);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) {
    content_ = json::Value::object();
    return ok();
  }
  auto content = parse_object(path_, **bytes);
  if (!content) return fail(content.error());
  content_ = std::move(*content);
  return ok();
}

// Writes even when nothing has changed, which also brings back a file that was deleted.
Status SettingsStore::save() {
  std::lock_guard lock(mutex_);
  return save_locked(content_);
}

// The caller must hold mutex_. The content is a parameter so that a new state can be written
// before content_ takes it over.
Status SettingsStore::save_locked(const json::Value& content) const {
  fs::path folder = path_.parent_path();
  std::error_code ec;
  // Permissions are set only on a folder missing until now; an existing one keeps its mode. A bare
  // file name has no parent folder, and nothing is created for it.
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", folder.string(), error_message(ec)));
    // The application folder holds the session token: only its owner may look inside. The
    // save goes on without it (the token's file is private itself), but the log says so.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) log_line(fmt::format("settings: restrict {} to its owner: {}", folder.string(), error_message(ec)));
  }
  if (auto written = write_file_atomic(path_, json::to_pretty(content), access_); !written) {
    return fail(fmt::format("save {}: {}", path_.string(), written.error()));
  }
  return ok();
}

StoreRegistry::StoreRegistry(fs::path folder, std::set<std::string, std::less<>> private_names)
    : folder_(std::move(folder)), private_names_(std::move(private_names)) {}

Result<std::shared_ptr<SettingsStore>> StoreRegistry::load(std::string_view name) {
  // The length 3 is given because the NUL would otherwise end the literal. Without separators or
  // ".." the file stays directly in folder_; an absolute name would replace the folder altogether
  // in folder_ / name. The ".." test matches anywhere, so "a..b" is refused too.
  bool bad = name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
             name.find("..") != std::string_view::npos;
  if (bad) return fail(fmt::format("invalid store name: {}", name));
  // Held across the open, so two threads asking for one name get the same store; two stores on one
  // file would overwrite each other's changes.
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  FileAccess access = private_names_.contains(name) ? FileAccess::kPrivate : FileAccess::kShared;
  auto store = SettingsStore::open(folder_ / name, access);
  // A failure is not remembered, so the next load tries the file again.
  if (!store) return fail(store.error());
  stores_.emplace(std::string(name), *store);
  return *store;
}

}  // namespace vorn
