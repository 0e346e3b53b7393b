#pragma once
// The audio of a recording still under way, held on disk while the recorder page records it,
// so that no end of the program (a quit, a kill, a crash of the recorder's web process, a
// power cut) loses what was said: DATA_ROOT/drafts/DID.mp3 with the MP3 the page has encoded
// so far, and DID.json with what the finalize of that recording needs. DID is the capture's
// start time as pending_id_from_timestamp makes it.
//
// The page hands its audio over in pieces (`append_recording_draft`); each piece is appended
// to the open file and flushed to the disk (fdatasync) before the call is answered, and the
// record is replaced whole beside it. When the recording's finalize has its audio committed
// (the local recording written, the cloud copy buffered), the drafts of that recording go.
// What is left at the next start, or when the recorder's page is lost, becomes a recording
// the user sees (recover_recording_drafts in src/transcribe).
//
// Threads: a DraftBook may be used from any thread; its lock is held across the file work of
// one piece (a few tens of kilobytes). Blocking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/fd.h"
#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn::storage {

// What the finalize of a drafted recording needs.
struct DraftRecord {
  std::string started_at;            // the capture's start (RFC 3339); names the draft
  std::string recording_started_at;  // the recording's start: the finalize's key (a continued capture keeps the first)
  std::string title;
  std::string backend;            // "local" or "morva"
  uint64_t duration_seconds = 0;  // unpaused seconds of this capture so far
  std::optional<uint64_t> meeting_id;
  std::optional<std::string> append_to;
  std::optional<bool> force_new;

  json::Value to_json() const;
  bool operator==(const DraftRecord&) const = default;
};

// A draft found on disk: its record and its audio file.
struct LeftDraft {
  std::filesystem::path audio;
  std::filesystem::path record_file;
  Result<DraftRecord> record = fail("not read");
};

// DATA_ROOT/drafts.
std::filesystem::path drafts_dir(const std::filesystem::path& root);

// Opens a draft's audio file for appending: never through a link (O_NOFOLLOW), and when
// `create` only as a new file (O_EXCL), so that no write lands in a file the program did not
// make. Every open of a draft file goes through here. Returns the descriptor or the errno.
Expected<Fd, int> open_draft_file(const std::filesystem::path& path, bool create);

// The length of the longest prefix of `audio` made of whole MPEG Layer III frames, frame
// after frame from the first byte: what a cut-off write leaves after the last whole frame is
// dropped. 0 when the bytes do not begin with a frame.
std::size_t whole_frames_length(std::span<const uint8_t> audio);

// The drafts of one process.
class DraftBook {
 public:
  DraftBook() = default;
  DraftBook(const DraftBook&) = delete;
  DraftBook& operator=(const DraftBook&) = delete;

  // Appends the piece that starts at byte `offset` of the capture's MP3 to its draft (made
  // on the first piece), flushes it to the disk and replaces the record; answers the
  // draft's length. A piece that repeats bytes already held (a resend after a lost answer)
  // adds only what is new; one that would leave a gap fails with "draft gap: holds {} bytes,
  // piece starts at {}"; one for a draft already discarded (a piece on its way when the
  // finalize committed) with "draft of a saved recording". "invalid draft id: {}", "create drafts dir: {}", "open
  // draft: {}", "write draft: {}", "sync draft: {}", the atomic write's texts for the record.
  Result<uint64_t> append(const std::filesystem::path& root, const DraftRecord& record, uint64_t offset,
                          std::span<const uint8_t> piece);

  // The recording with this start has its audio committed elsewhere: its drafts are closed
  // and removed. Counts as a commit (see commits()). Failures to remove are logged.
  void discard_recording(std::string_view recording_started_at);

  // The capture with this start was thrown away by its page (an automatic recording stopped
  // too soon to keep): its draft is closed and removed, and a piece still on its way is refused
  // as for a saved recording. Counts as a commit. "invalid draft id: {}", "remove draft: {}".
  Status discard_capture(const std::filesystem::path& root, std::string_view started_at);

  // Closes every open draft and hands back their audio files (the recorder's page is gone;
  // the caller keeps what they hold).
  std::vector<std::filesystem::path> close_all();

  // Whether a draft of this file is open in this process (being written).
  bool is_open(const std::filesystem::path& audio) const;
  std::size_t open_count() const;
  // How many recordings had their drafts discarded so far.
  uint64_t commits() const;

 private:
  struct Open {
    Fd fd;
    uint64_t size = 0;
    std::string recording_started_at;
  };
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Open> open_;  // by audio file; guarded by mutex_
  std::set<std::filesystem::path> discarded_;   // guarded by mutex_
  uint64_t commits_ = 0;                        // guarded by mutex_
};

// The drafts in DATA_ROOT/drafts, each with its record or why it could not be read, by name.
std::vector<LeftDraft> list_left_drafts(const std::filesystem::path& root);

// Removes a draft's two files. "remove draft: {}".
Status remove_draft(const LeftDraft& draft);

}  // namespace vorn::storage

namespace vorn::json {
template <>
struct Decode<storage::DraftRecord> {
  static ReadStatus read(Reader& r, storage::DraftRecord& out);
};
}  // namespace vorn::json
