#pragma once
// What the library's listing read from disk before, kept so that a listing of thousands of
// recordings reads again only what changed: each recording folder's record and file checks
// (with the recording's reply text up to its flags, written once) and the recording id each
// vault note names. An entry is used again only
// while the folder and the file it was read from keep their device, inode, size and change
// and modification times, and only once its modification time lies a while in the past: a
// file system stamps times coarsely (a few milliseconds, a second on some), so two writes
// within one tick could leave equal stamps behind, and an entry read so soon after a write
// is read again each time until the write has aged. Only what was really read is kept so: an
// entry whose files could not be read (descriptors run out for a moment, an I/O error of a
// network vault) is read again at the next listing, however old its stamps.
//
// What a listing returns is a snapshot that later listings never change: it may be read
// after the call, on any thread, while the next listing runs.
//
// Threads: every member may be called from any thread; one listing at a time. A listing that
// has many entries to read reads them on a few threads of its own, which end before it
// returns.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/core/result.h"
#include "src/storage/records.h"

namespace vorn::vault {

// What stat(2) tells of a file that changes when the file does.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (links followed), or none when it cannot be looked at.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// One recording as its folder was last read: storage::summarize_recording of its record, and
// the compact JSON of that summary up to its flags (LocalRecordingSummary::json_head).
struct ListedRecording {
  storage::LocalRecordingSummary summary;
  std::string json_head;
};
// storage::list_recording_summaries' order: newest `createdAt` first.
using RecordingListing = std::vector<std::shared_ptr<const ListedRecording>>;

// Note id to note path.
using NoteIndex = std::map<std::string, std::filesystem::path>;

class ListingCache {
 public:
  // How long after its last change a file's entry is read again at every listing.
  static constexpr int64_t kSettleNs = 2'000'000'000;

  // storage::list_recording_summaries of `hidden_folder`, from the entries still valid.
  Result<std::shared_ptr<const RecordingListing>> recordings(const std::filesystem::path& hidden_folder);

  // The note files among the regular ".md" files at the top of `vault`, each with the id
  // `read_id` finds in it (none: the file names no recording); later names win a repeated id.
  // Many notes to read are read side by side: `read_id` may run on several threads at once.
  // `read` is false when the file could not be read (it is read again at the next listing).
  struct NoteRead {
    std::optional<std::string> id;
    bool read = true;
  };
  using IdReader = std::function<NoteRead(const std::filesystem::path&)>;
  Result<std::shared_ptr<const NoteIndex>> vault_notes(const std::filesystem::path& vault, const IdReader& read_id);

 private:
  struct Recording {
    FileStamp folder, meta;
    bool settled = false;
    std::shared_ptr<const ListedRecording> listed;  // none: no readable record
    uint64_t walk = 0;                              // the last listing that saw it
  };
  struct Note {
    FileStamp stamp;
    bool settled = false;
    std::optional<std::string> id;
    uint64_t walk = 0;
  };

  std::mutex mutex_;
  uint64_t walks_ = 0;                       // listings so far
  std::filesystem::path recordings_folder_;  // what `recordings_` was read from
  std::unordered_map<std::string, Recording> recordings_;
  std::shared_ptr<const RecordingListing> listing_;  // the last one, while nothing changed
  std::filesystem::path vault_;                      // what `notes_` was read from
  std::unordered_map<std::string, Note> notes_;
  std::shared_ptr<const NoteIndex> index_;  // the last one, while nothing changed
};

}  // namespace vorn::vault
