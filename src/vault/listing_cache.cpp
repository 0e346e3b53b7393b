#include "src/vault/listing_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/records.h"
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

// A failed read that tells the file is not there (or not a file), as opposed to one that
// could not look (EMFILE, EIO, ENOMEM, ...).
bool definitely_absent(const storage::FileError& error) {
  return error.code == std::errc::no_such_file_or_directory || error.code == std::errc::not_a_directory ||
         error.code == std::errc::is_a_directory;
}

FileStamp stamp_from(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Runs `read(i)` for every i below `count`, on a few threads when there are many: the first
// listing of thousands of recordings reads each record and each note once, and those reads
// are independent of each other. The first exception a read throws is thrown here, once
// every read has ended.
template <typename Read>
void read_all(size_t count, const Read& read) {
  constexpr size_t kReadsPerThread = 256;
  constexpr size_t kMostThreads = 8;
  const size_t threads =
      std::min({size_t(std::max(1u, std::thread::hardware_concurrency())), kMostThreads, count / kReadsPerThread});
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) read(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        read(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one read the rest.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// The entries of one folder, looked at relative to it: a stat of "NAME" or "NAME/meta.json"
// walks one or two names, not the whole path of the vault again.
class Folder {
 public:
  explicit Folder(const fs::path& path) : dir_(::opendir(path.c_str())) {}
  ~Folder() {
    if (dir_) ::closedir(dir_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The reason the folder cannot be listed, or none.
  std::optional<std::string> error() const {
    if (dir_) return std::nullopt;
    return errno_message(errno);
  }
  // The next entry's name (never "." or ".."); none at the end, or with `failed` set.
  const char* next(bool& failed) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (!entry) {
        failed = errno != 0;
        return nullptr;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) return name;
    }
  }
  // The stamp of `relative` inside the folder (links followed), and its kind.
  std::optional<FileStamp> stamp(const char* relative, mode_t* kind = nullptr) const {
    struct stat st {};
    if (::fstatat(::dirfd(dir_), relative, &st, 0) != 0) return std::nullopt;
    if (kind) *kind = st.st_mode & S_IFMT;
    return stamp_from(st);
  }

 private:
  DIR* dir_;
};

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

Result<std::shared_ptr<const RecordingListing>> ListingCache::recordings(const fs::path& hidden_folder) {
  const fs::path folder_of_all = storage::recordings_folder(hidden_folder);
  const int64_t started = now_ns();
  std::lock_guard lock(mutex_);
  if (folder_of_all != recordings_folder_) {
    recordings_.clear();
    listing_.reset();
    recordings_folder_ = folder_of_all;
  }
  if (!storage::path_exists(folder_of_all)) {
    recordings_.clear();
    listing_.reset();
    return std::make_shared<const RecordingListing>();
  }
  Folder folder(folder_of_all);
  if (auto error = folder.error()) return fail(fmt::format("read recordings dir: {}", *error));
  const uint64_t walk = ++walks_;
  // The entries in the folder's order, and those to read again (read after the walk, side by
  // side).
  std::vector<const Recording*> walked;
  walked.reserve(recordings_.size());
  // Each with whether its stamps may be trusted once it is read: an entry is settled only after
  // its read, so that a listing that fails or throws before it leaves it to be read next time.
  std::vector<std::pair<std::pair<const std::string, Recording>*, bool>> to_read;
  bool failed = false;
  bool changed = false;  // an entry read again, added or gone: the listing is sorted afresh
  std::string name_of;
  std::string meta_name;
  while (const char* name = folder.next(failed)) {
    mode_t kind = 0;
    auto folder_stamp = folder.stamp(name, &kind);
    if (!folder_stamp || kind != S_IFDIR) continue;
    // The folder's own times change when a file in it is added, removed or replaced by a
    // rename (how the store writes); the record's when it is written in place.
    meta_name.assign(name).append("/meta.json");
    const FileStamp meta_stamp = folder.stamp(meta_name.c_str()).value_or(FileStamp{});
    name_of.assign(name);
    auto& named = *recordings_.try_emplace(name_of).first;
    Recording& entry = named.second;
    if (entry.walk == walk) continue;  // a name the folder gave twice (a rename during the walk)
    if (!(entry.settled && entry.folder == *folder_stamp && entry.meta == meta_stamp)) {
      // Stamped before the read: a change while reading leaves a stamp that differs next time.
      entry.folder = *folder_stamp;
      entry.meta = meta_stamp;
      entry.settled = false;
      entry.listed.reset();
      to_read.emplace_back(&named, settled(*folder_stamp, started) && settled(meta_stamp, started));
      changed = true;
    }
    entry.walk = walk;
    walked.push_back(&entry);
  }
  read_all(to_read.size(), [&](size_t i) {
    auto& [name, entry] = *to_read[i].first;
    const fs::path path = folder_of_all / name;
    // Only what was really read is trusted by its stamps: a record that could not be read
    // (a full descriptor table, an I/O error of a network vault) is read again next time,
    // while a folder without a record, or with one that does not parse, is settled as it is.
    bool unsure = false;
    auto bytes = storage::read_file(path / storage::kMetaFile);
    if (bytes) {
      if (auto meta = storage::parse_recording_meta(*bytes)) {
        ListedRecording fresh{storage::summarize_recording(*meta, path, &unsure), {}};
        fresh.json_head = fresh.summary.json_head();
        entry.listed = std::make_shared<const ListedRecording>(std::move(fresh));
      }
    } else {
      unsure = !definitely_absent(bytes.error());
    }
    entry.settled = to_read[i].second && !unsure;
  });
  if (failed) {
    listing_.reset();  // what was read is kept; the next listing is put together afresh
    return fail(errno_message(errno));
  }
  RecordingListing listed;
  listed.reserve(walked.size());
  for (const Recording* entry : walked)
    if (entry->listed) listed.push_back(entry->listed);
  changed |= std::erase_if(recordings_, [walk](const auto& item) { return item.second.walk != walk; }) > 0;
  if (changed || !listing_) {
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a->summary.created_at > b->summary.created_at; });
    listing_ = std::make_shared<const RecordingListing>(std::move(listed));
  }
  return listing_;
}

Result<std::shared_ptr<const NoteIndex>> ListingCache::vault_notes(const fs::path& vault, const IdReader& read_id) {
  const int64_t started = now_ns();
  std::lock_guard lock(mutex_);
  if (vault != vault_) {
    notes_.clear();
    index_.reset();
    vault_ = vault;
  }
  if (!storage::path_exists(vault)) {
    notes_.clear();
    index_.reset();
    return std::make_shared<const NoteIndex>();
  }
  Folder folder(vault);
  if (auto error = folder.error()) return fail(fmt::format("read vault dir: {}", *error));
  const uint64_t walk = ++walks_;
  bool failed = false;
  bool changed = false;  // a note read again, added or gone: the index is made afresh
  std::vector<const std::pair<const std::string, Note>*> order;  // the listing's order decides a repeated id
  order.reserve(notes_.size());
  // Read after the walk, side by side, each with whether its stamp may be trusted once read.
  std::vector<std::pair<std::pair<const std::string, Note>*, bool>> to_read;
  std::string name_of;
  while (const char* name = folder.next(failed)) {
    // Named "*.md" with something before the extension (".md" alone names no extension).
    const size_t length = std::strlen(name);
    if (length <= 3 || std::strcmp(name + length - 3, ".md") != 0) continue;
    mode_t kind = 0;
    auto stamp = folder.stamp(name, &kind);
    if (!stamp || kind != S_IFREG) continue;
    name_of.assign(name, length);
    auto [at, added] = notes_.try_emplace(name_of);
    Note& entry = at->second;
    if (entry.walk == walk) continue;  // a name the folder gave twice (a rename during the walk)
    if (added || !(entry.settled && entry.stamp == *stamp)) {
      entry.stamp = *stamp;
      entry.settled = false;
      to_read.emplace_back(&*at, settled(*stamp, started));
      changed = true;
    }
    entry.walk = walk;
    order.push_back(&*at);
  }
  read_all(to_read.size(), [&](size_t i) {
    auto& [name, entry] = *to_read[i].first;
    NoteRead read = read_id(vault / name);
    entry.id = std::move(read.id);
    entry.settled = to_read[i].second && read.read;  // a note not read is read again next time
  });
  if (failed) {
    index_.reset();  // what was read is kept; the next index is made afresh
    return fail(errno_message(errno));
  }
  changed |= std::erase_if(notes_, [walk](const auto& item) { return item.second.walk != walk; }) > 0;
  if (changed || !index_) {
    NoteIndex index;
    for (const auto* note : order)
      if (const auto& id = note->second.id) index.insert_or_assign(*id, vault / note->first);
    index_ = std::make_shared<const NoteIndex>(std::move(index));
  }
  return index_;
}

}  // namespace vorn::vault
