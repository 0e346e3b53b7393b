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
// (the local recording written, the cloud copy buffered), the drafts of that recording go:
// first the record is marked with where the audio now is (`savedIn`), then the audio file,
// then the record, so that a kill at any point leaves either a marked draft, which a start
// only removes, or a lone record, which is litter. What is left at the next start, or when
// the recorder's page is lost, becomes a recording the user sees (recover_recording_drafts in
// src/transcribe).
//
// The drafts folder is outside input at a start: only regular files of this user are read,
// never through a link and never waiting on a FIFO, each up to a bound.
//
// Threads: a DraftBook may be used from any thread; its lock is held across the file work of
// one piece (a few tens of kilobytes). Blocking.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
  // Set when the recording's audio was committed: the local recording's id, or the kept
  // upload's createdAt. Absent in drafts written before it existed.
  std::optional<std::string> saved_in;

  json::Value to_json() const;
  bool operator==(const DraftRecord&) const = default;
};

// A draft found on disk: its record and its audio file.
struct LeftDraft {
  std::filesystem::path audio;
  std::filesystem::path record_file;
  Result<DraftRecord> record = fail("not read");
  // No record beside the audio: the process ended before the first one was written.
  bool record_missing = false;
};

// What a look at DATA_ROOT/drafts found.
struct DraftsFolder {
  std::vector<LeftDraft> drafts;                    // by name
  std::vector<std::filesystem::path> lone_records;  // a record whose audio is gone (litter)
  std::optional<std::string> problem;               // why the folder could not be read, when it is there
};

// The most bytes read of one draft's audio, and of its record.
inline constexpr uint64_t kMaxDraftBytes = uint64_t(1) << 30;
inline constexpr uint64_t kMaxDraftRecordBytes = 64 * 1024;
// The most drafts one process keeps open (one per capture; a page records one at a time).
inline constexpr std::size_t kMaxOpenDrafts = 16;
// The most audio the drafts hold in memory while the disk has no room for it (the pieces of
// the drafts and the audio of finalizes that found no room, together): past it a piece is
// refused, and the page keeps it.
inline constexpr uint64_t kMaxHeldDraftBytes = uint64_t(1) << 30;

// Whether a failure's text is the system's for a disk without room ("No space left on
// device", "Disk quota exceeded").
bool is_no_room_error(std::string_view error);

// Where the drafts stand with the disk.
struct DraftRoom {
  // The disk had no room for a piece or a finalize of this run: they wait in memory until it
  // has. (Drafts of an earlier run the recovery could not save are unsaved_drafts().)
  bool full = false;
  uint64_t held_bytes = 0;     // audio waiting in memory: the room it needs
  bool limit_reached = false;  // a piece was refused: kMaxHeldDraftBytes were held
  std::string error;           // the system's text of the write that found no room
  bool operator==(const DraftRoom&) const = default;
};

// A recording that waits for room on the disk and is not in the store yet: a finalize held
// in memory, or a draft the recovery could not save. The library lists it as failed.
struct WaitingRecording {
  std::string title;
  std::string created_at;  // its start: its id
  uint64_t duration_seconds = 0;
  uint64_t bytes = 0;  // the room its audio needs
  std::string error;   // why it is not saved yet
};

// A change of DraftRoom since the last one taken.
struct DraftRoomChange {
  DraftRoom before;
  DraftRoom now;
};

// A local finalize that found no room: what it was given, kept until the disk has room
// for it (or the user throws the recording away).
struct HeldFinalize {
  std::vector<uint8_t> audio;
  std::string title;
  std::string created_at;
  uint64_t duration_seconds = 0;
  std::optional<std::string> append_to;
  std::optional<bool> force_new;
  std::string error;  // the finalize's failure
};

// DATA_ROOT/drafts.
std::filesystem::path drafts_dir(const std::filesystem::path& root);

// Reads a file of the drafts folder whole: only a regular file of this user, never through
// a link, never waiting on a FIFO or device, at most `limit` bytes. "not a regular file",
// "not the program's own file", "larger than {} bytes", or the system's message.
Result<std::vector<uint8_t>> read_draft_file(const std::filesystem::path& path, uint64_t limit);

// Opens a draft's audio file for appending: never through a link (O_NOFOLLOW), and when
// `create` only as a new file (O_EXCL), so that no write lands in a file the program did not
// make. Every open of a draft file goes through here. Returns the descriptor or the errno.
Expected<Fd, int> open_draft_file(const std::filesystem::path& path, bool create);

// The length of the longest prefix of `audio` made of whole MPEG Layer III frames, frame
// after frame from the first byte: what a cut-off write leaves after the last whole frame is
// dropped. 0 when the bytes do not begin with a frame.
std::size_t whole_frames_length(std::span<const uint8_t> audio);

// Every whole MPEG Layer III frame of `audio`, in order: a damaged stretch (anywhere, the
// first bytes included) is skipped up to the next frame whose header is followed by another
// frame or by the end, and a cut-off last frame is dropped.
std::vector<uint8_t> whole_frames(std::span<const uint8_t> audio);

// The playing time of the whole frames of `audio`, in seconds, and in whole seconds.
double frames_playing_seconds(std::span<const uint8_t> audio);
uint64_t frames_seconds(std::span<const uint8_t> audio);

// The drafts of one process.
class DraftBook {
 public:
  // Runs before each piece is written, with the draft's audio file; an error fails the piece
  // and nothing is written. The store gives its environment's check (tests hold or fail a
  // piece with its write hook).
  using WriteCheck = std::function<Status(const std::filesystem::path& audio)>;

  DraftBook() = default;
  // `held_limit`: the most audio held in memory while the disk has no room (tests give less).
  explicit DraftBook(WriteCheck before_write, uint64_t held_limit = kMaxHeldDraftBytes)
      : before_write_(std::move(before_write)), held_limit_(held_limit) {}
  DraftBook(const DraftBook&) = delete;
  DraftBook& operator=(const DraftBook&) = delete;

  // Appends the piece that starts at byte `offset` of the capture's MP3 to its draft (made
  // on the first piece), flushes it to the disk and replaces the record; answers the
  // draft's length. When the disk has no room, what did not fit is held in memory (and
  // counts in the length) and room() says so; from then on pieces go to memory until
  // write_held() finds room, so the capture goes on. Past kMaxHeldDraftBytes in memory a
  // piece fails with "the disk is full and {} MB of the recording are held in memory, the
  // most it holds". A piece that repeats bytes already held (a resend after a lost answer)
  // adds only what is new; one that would leave a gap fails with "draft gap: holds {} bytes,
  // piece starts at {}"; one for a draft already discarded (a piece on its way when the
  // finalize committed) with "draft of a saved recording". "invalid draft id: {}", "create drafts dir: {}", "open
  // draft: {}", "write draft: {}", "sync draft: {}", the atomic write's texts for the record.
  Result<uint64_t> append(const std::filesystem::path& root, const DraftRecord& record, uint64_t offset,
                          std::span<const uint8_t> piece);

  // The recording with this start has its audio committed elsewhere (`saved_in`: the
  // recording's id or the kept upload's createdAt; empty when the user threw it away): its
  // drafts are marked, closed and removed. Counts as a commit (see commits()). Failures are
  // logged.
  void discard_recording(std::string_view recording_started_at, std::string_view saved_in = {});

  // The capture with this start was thrown away by its page (an automatic recording stopped
  // too soon to keep): its draft is closed and removed, and a piece still on its way is refused
  // as for a saved recording. Counts as a commit. "invalid draft id: {}", "remove draft: {}".
  Status discard_capture(const std::filesystem::path& root, std::string_view started_at);

  // Closes every open draft and hands back their audio files (the recorder's page is gone;
  // the caller keeps what they hold). A draft whose pieces still wait in memory is written
  // out first; what does not fit stays held (it counts as open, so no recovery takes its
  // file) until write_held() finds room, and is not handed back.
  std::vector<std::filesystem::path> close_all();

  // Writes what waits in memory to the drafts, as far as the disk has room, each piece
  // flushed to the disk; what does not fit stays held. True when nothing waits any more.
  bool write_held(const std::filesystem::path& root);
  // The state with the disk, and its change since the last call (none when unchanged).
  DraftRoom room() const;
  std::optional<DraftRoomChange> take_room_change();
  // The audio of an open draft that waits in memory, after what its file holds.
  std::vector<uint8_t> held_audio(const std::filesystem::path& audio) const;
  // How many drafts closed with their pieces in memory were written out since the last call:
  // their files are for a recovery now.
  std::size_t take_written_orphans();

  // A local finalize found no room: its request is kept (replacing one of the same start)
  // while it fits in kMaxHeldDraftBytes with the pieces; false when it does not.
  bool hold_finalize(HeldFinalize held);
  // The finalizes held, for the listing and the save once there is room.
  std::vector<HeldFinalize> held_finalizes() const;
  std::size_t held_finalize_count() const;
  // The held finalize of this start goes (saved, thrown away, or superseded).
  void release_finalize(std::string_view created_at);
  // One watch for room at a time: true for the caller that starts it.
  bool claim_room_watch() { return !room_watch_.exchange(true); }
  void end_room_watch() { room_watch_.store(false); }

  // Whether a draft of this file is open in this process (being written).
  bool is_open(const std::filesystem::path& audio) const;
  // The open drafts, by audio file, each with the last record written for it.
  std::vector<std::pair<std::filesystem::path, DraftRecord>> open_drafts() const;
  // Whether an open draft's capture or recording has this recording id: a recording being
  // made now, whose id a recovery must not take.
  bool holds_recording_id(std::string_view id) const;
  std::size_t open_count() const;
  // Held by a recovery of the drafts folder, so that two never keep one draft twice.
  std::mutex& recovery_mutex() { return recovery_; }
  // The drafts the last recovery could not save (a full disk): the next write that succeeds,
  // and the watch for room, try them again.
  void set_unsaved_drafts(std::vector<WaitingRecording> unsaved);
  std::size_t unsaved_drafts() const { return unsaved_.load(); }
  // The recordings that wait for room: the finalizes held, then the unsaved drafts.
  std::vector<WaitingRecording> waiting_recordings() const;
  // True when a draft could not be saved and no retry was claimed in the last `every`: a
  // full disk is not read through again at every piece of a recording.
  bool claim_unsaved_retry(std::chrono::steady_clock::duration every);
  // How many recordings had their drafts discarded so far.
  uint64_t commits() const;
  // Whether the recording (or capture) that started at `started_at` was among the last commits:
  // its finalize kept its audio, or its page threw it away.
  bool committed(std::chrono::system_clock::time_point started_at) const;

 private:
  struct Open {
    Fd fd;  // none while the disk had no room to make the file
    uint64_t size = 0;
    DraftRecord record;           // the last one given
    std::vector<uint8_t> held;    // bytes after `size` that wait in memory for room
    bool record_waiting = false;  // `record` is not on the disk yet
  };
  // Under mutex_: writes `bytes` after what the draft's file holds, in pieces each flushed to
  // the disk; a piece that finds no room is cut off again. The bytes written, and the errno
  // that stopped it (0 when all went).
  std::pair<std::size_t, int> write_out(const std::filesystem::path& root, const std::filesystem::path& audio,
                                        Open& draft, std::span<const uint8_t> bytes);
  // Under mutex_: writes the record when it waits; the atomic write's failure.
  Status write_record(const std::filesystem::path& audio, Open& draft);
  // Under mutex_: holds `bytes` in memory after the draft's; fails past the bound.
  Status hold(Open& draft, std::span<const uint8_t> bytes, std::string_view error);
  // Under mutex_: writes out what `draft` holds in memory; true when nothing waits.
  bool write_held_of(const std::filesystem::path& root, const std::filesystem::path& audio, Open& draft);
  DraftRoom room_locked() const;
  // Under mutex_: closes the open draft and removes its files; a piece still on its way for
  // it is refused as for a saved recording. "remove draft: {}".
  Status close_and_remove(std::map<std::filesystem::path, Open>::iterator open);
  const WriteCheck before_write_;  // may be empty
  const uint64_t held_limit_ = kMaxHeldDraftBytes;
  std::mutex recovery_;
  std::atomic<std::size_t> unsaved_{0};
  std::atomic<bool> room_watch_{false};
  std::vector<WaitingRecording> unsaved_list_;                       // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> last_retry_;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Open> open_;  // by audio file; guarded by mutex_
  // Drafts closed (their page went) with pieces still in memory; guarded by mutex_.
  std::map<std::filesystem::path, Open> orphans_;
  std::size_t written_orphans_ = 0;                     // guarded by mutex_
  std::map<std::string, HeldFinalize> held_finalizes_;  // by start; guarded by mutex_
  uint64_t held_bytes_ = 0;                             // pieces and finalizes; guarded by mutex_
  std::string no_room_;                                 // the last no-room error; guarded by mutex_
  bool limit_reached_ = false;                          // guarded by mutex_
  DraftRoom told_;                                      // what take_room_change last gave; guarded by mutex_
  std::set<std::filesystem::path> discarded_;           // guarded by mutex_
  uint64_t commits_ = 0;                                // guarded by mutex_
  std::vector<std::string> committed_starts_;           // the last few commits' starts; guarded by mutex_
  void note_commit(std::string_view started_at);        // under mutex_
};

// What DATA_ROOT/drafts holds: each draft with its record or why it could not be read. A
// folder that is a link, or not a folder, is not read (its `problem` says so); one that is
// absent holds nothing.
DraftsFolder read_drafts_folder(const std::filesystem::path& root);
// The drafts of read_drafts_folder.
std::vector<LeftDraft> list_left_drafts(const std::filesystem::path& root);

// Removes a draft's two files, the audio first (what a kill between the two leaves is a lone
// record, litter). "remove draft: {}".
Status remove_draft(const LeftDraft& draft);

}  // namespace vorn::storage

namespace vorn::json {
template <>
struct Decode<storage::DraftRecord> {
  static ReadStatus read(Reader& r, storage::DraftRecord& out);
};
}  // namespace vorn::json
