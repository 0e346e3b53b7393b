#include "src/vault/listing_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/summaries.h"

namespace vorn::vault {
namespace {

namespace fs = std::filesystem;

int64_t nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether a file last written at `stamp` has aged enough to be trusted by its stamp alone.
// A write sets both times to the clock's tick; the change time also moves when only the
// modification time is set back (a copy keeping times, an unpacked archive), which the
// stamp's equality already catches.
bool settled(const FileStamp& stamp, int64_t listing_started) {
  return stamp.modified_ns < listing_started - ListingCache::kSettleNs;
}

std::optional<FileStamp> stamp_with(const fs::path& path, bool* is_dir, bool* is_regular) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  if (is_regular) *is_regular = S_ISREG(st.st_mode);
  return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) { return stamp_with(path, nullptr, nullptr); }

Result<std::vector<storage::LocalRecordingSummary>> ListingCache::recordings(const fs::path& hidden_folder) {
  const fs::path folder_of_all = storage::recordings_folder(hidden_folder);
  const int64_t started = now_ns();
  std::lock_guard lock(mutex_);
  if (folder_of_all != recordings_folder_) {
    recordings_.clear();
    recordings_folder_ = folder_of_all;
  }
  std::vector<storage::LocalRecordingSummary> summaries;
  if (!storage::path_exists(folder_of_all)) {
    recordings_.clear();
    return summaries;
  }
  std::unordered_map<std::string, Recording> kept;
  kept.reserve(recordings_.size());
  std::error_code ec;
  fs::directory_iterator it(folder_of_all, ec);
  if (ec) return fail(fmt::format("read recordings dir: {}", error_message(ec)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(error_message(ec));
    const fs::path folder = it->path();
    bool is_dir = false;
    auto folder_stamp = stamp_with(folder, &is_dir, nullptr);
    if (!folder_stamp || !is_dir) continue;
    // The folder's own times change when a file in it is added, removed or replaced by a
    // rename (how the store writes); the record's when it is written in place.
    const FileStamp meta_stamp = stamp_of(folder / "meta.json").value_or(FileStamp{});
    std::string name = folder.filename().string();
    auto old = recordings_.find(name);
    Recording entry;
    if (old != recordings_.end() && old->second.settled && old->second.folder == *folder_stamp &&
        old->second.meta == meta_stamp) {
      entry = std::move(old->second);
    } else {
      // Stamped before the read: a change while reading leaves a stamp that differs next time.
      entry.folder = *folder_stamp;
      entry.meta = meta_stamp;
      entry.settled = settled(*folder_stamp, started) && settled(meta_stamp, started);
      auto meta = storage::read_recording_meta(folder);
      if (meta) entry.summary = storage::summarize_recording(*meta, folder);
    }
    if (entry.summary) summaries.push_back(*entry.summary);
    kept.insert_or_assign(std::move(name), std::move(entry));
  }
  if (ec) return fail(error_message(ec));
  recordings_ = std::move(kept);
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const storage::LocalRecordingSummary& a, const storage::LocalRecordingSummary& b) {
                     return a.created_at > b.created_at;
                   });
  return summaries;
}

Result<std::map<std::string, fs::path>> ListingCache::vault_notes(const fs::path& vault, const IdReader& read_id) {
  const int64_t started = now_ns();
  std::lock_guard lock(mutex_);
  if (vault != vault_) {
    notes_.clear();
    vault_ = vault;
  }
  std::map<std::string, fs::path> index;
  if (!storage::path_exists(vault)) {
    notes_.clear();
    return index;
  }
  std::unordered_map<std::string, Note> kept;
  kept.reserve(notes_.size());
  std::error_code ec;
  fs::directory_iterator it(vault, ec);
  if (ec) return fail(fmt::format("read vault dir: {}", error_message(ec)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (path.extension() != ".md") continue;
    bool is_regular = false;
    auto stamp = stamp_with(path, nullptr, &is_regular);
    if (!stamp || !is_regular) continue;
    std::string name = path.filename().string();
    auto old = notes_.find(name);
    Note entry;
    if (old != notes_.end() && old->second.settled && old->second.stamp == *stamp) {
      entry = std::move(old->second);
    } else {
      entry.stamp = *stamp;
      entry.settled = settled(*stamp, started);
      entry.id = read_id(path);
    }
    if (entry.id) index.insert_or_assign(*entry.id, path);
    kept.insert_or_assign(std::move(name), std::move(entry));
  }
  if (ec) return fail(error_message(ec));
  notes_ = std::move(kept);
  return index;
}

}  // namespace vorn::vault
