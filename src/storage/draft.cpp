/*
 * Keeps the MP3 audio of running recordings on the disk piece by piece, each draft as an audio
 * file with a JSON record beside it. DraftBook::append writes new bytes through write_out, or
 * keeps them in memory through hold while the disk is full; write_held later drains what waits.
 * Saving or discarding a capture removes its draft, and close_all hands drafts that still wait to
 * orphans_. read_drafts_folder finds what earlier runs left. One mutex guards the book, and
 * write_out, write_record, hold, write_held_of, room_locked, close_and_remove and note_commit
 * expect their caller to hold it.
 */
#include "src/storage/draft.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/error.h"
#include "src/core/json_fields.h"
#include "src/core/log.h"
#include "src/core/time.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/own_folders.h"

// The stored form of a draft's record: keys in this order, read and written by this table alone.
template <>
struct vorn::json::Fields<vorn::storage::DraftRecord> {
  using R = storage::DraftRecord;
  static constexpr auto list =
      fields("struct DraftRecord", required("startedAt", &R::started_at),
             required("recordingStartedAt", &R::recording_started_at), required("title", &R::title),
             required("backend", &R::backend), required("durationSeconds", &R::duration_seconds),
             optional("meetingId", &R::meeting_id), optional("appendTo", &R::append_to),
             optional("forceNew", &R::force_new), optional("savedIn", &R::saved_in));
};

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

// The id made from the start is validated before it becomes part of a path, so a malformed start
// fails here and reaches no file.
Result<fs::path> draft_path(const fs::path& root, std::string_view started_at, std::string_view extension) {
  std::string id = pending_id_from_timestamp(started_at);
  if (!validate_pending_id(id)) return fail(fmt::format("invalid draft id: {}", id));
  return drafts_dir(root) / (id + std::string(extension));
}

// The byte length of the MPEG Layer III frame whose header starts at `at`, or 0 when no
// frame header is there.
std::size_t frame_length(std::span<const uint8_t> bytes, std::size_t at) {
  // Callers keep `at` within the span; a larger one would wrap this unsigned subtraction and pass
  // the test.
  if (bytes.size() - at < 4) return 0;
  const uint8_t* h = bytes.data() + at;
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const unsigned version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const unsigned layer = (h[1] >> 1) & 3;    // 1 Layer III
  const unsigned rate_index = h[2] >> 4;
  const unsigned sample_index = (h[2] >> 2) & 3;
  const unsigned padding = (h[2] >> 1) & 1;
  // Refuses the reserved version, layers other than III, the free-format and invalid bitrate
  // indexes and the reserved sample rate. This also keeps the table lookups below in range and the
  // divisor above zero.
  if (version == 1 || layer != 1 || rate_index == 0 || rate_index == 15 || sample_index == 3) return 0;
  static constexpr std::array<unsigned, 15> kMpeg1 = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr std::array<unsigned, 15> kMpeg2 = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr std::array<unsigned, 3> kRates = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const unsigned kbps = mpeg1 ? kMpeg1[rate_index] : kMpeg2[rate_index];
  // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
  const unsigned rate = kRates[sample_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  // MPEG-1 at 128 kbps and 44100 Hz gives 144000 * 128 / 44100 = 417 bytes, or 418 with padding.
  // The lower versions hold half the samples per frame, hence 72000.
  return (mpeg1 ? 144000u : 72000u) * kbps / rate + padding;
}

// The samples a frame holds and its sample rate, from a header frame_length accepted.
std::pair<unsigned, unsigned> frame_samples(const uint8_t* h) {
  const unsigned version = (h[1] >> 3) & 3;
  static constexpr std::array<unsigned, 3> kRates = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  return {mpeg1 ? 1152u : 576u, kRates[(h[2] >> 2) & 3] >> (mpeg1 ? 0 : version == 2 ? 1 : 2)};
}

// Whether a whole frame starts at `at` and what follows it is the end, a few stray bytes of
// a cut, or another frame header: a sync word inside damaged bytes rarely passes both.
std::size_t checked_frame_length(std::span<const uint8_t> bytes, std::size_t at) {
  std::size_t length = frame_length(bytes, at);
  if (length == 0 || length > bytes.size() - at) return 0;
  const std::size_t next = at + length;
  // Fewer than four bytes left cannot hold a header, so they count as a cut and the frame stands.
  if (bytes.size() - next < 4 || frame_length(bytes, next) != 0) return length;
  return 0;
}

// Calls `frame(at, length)` for each whole frame, damaged stretches skipped.
template <typename F>
void for_each_whole_frame(std::span<const uint8_t> audio, F frame) {
  std::size_t at = 0;
  bool in_step = true;  // the previous frame ended here: its successor needs no second check
  while (at + 4 <= audio.size()) {
    std::size_t length = in_step ? frame_length(audio, at) : checked_frame_length(audio, at);
    // A last frame that is cut short is not passed on; the scan then goes on byte by byte through
    // its remains.
    if (length != 0 && length <= audio.size() - at) {
      frame(at, length);
      at += length;
      in_step = true;
    } else {
      // Out of step, the search moves one byte at a time until checked_frame_length confirms a
      // frame, after which plain headers are enough again.
      ++at;
      in_step = false;
    }
  }
}

}  // namespace

json::Value DraftRecord::to_json() const { return json::write_fields(*this); }

fs::path drafts_dir(const fs::path& root) { return root / "drafts"; }

Expected<Fd, int> open_draft_file(const fs::path& path, bool create) {
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  // With O_EXCL an existing file fails with EEXIST, so a new draft never continues or overwrites
  // an old one. Without `create` the file must already be there.
  if (create) flags |= O_CREAT | O_EXCL;
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) return std::unexpected(errno);
  return fd;
}

Result<std::vector<uint8_t>> read_draft_file(const fs::path& path, uint64_t limit) {
  // O_NONBLOCK: opening a FIFO with no writer would wait for one for ever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(errno_message(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_message(errno));
  // The checks run on the opened descriptor, not on the path, so they hold for the very file that
  // is read even if the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("not the program's own file");
  if (uint64_t(st.st_size) > limit) return fail(fmt::format("larger than {} bytes", limit));
  // The size seen now bounds the read: a file that grows meanwhile is read to that size.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_message(errno));
    // A file that shrank since fstat ends early; the resize below then drops the unread zero
    // bytes.
    if (got == 0) break;
    done += std::size_t(got);
  }
  bytes.resize(done);
  return bytes;
}

// Joins the whole frames on both sides of a damaged stretch, so the result can be shorter than the
// input but holds no partial frame.
std::vector<uint8_t> whole_frames(std::span<const uint8_t> audio) {
  std::vector<uint8_t> kept;
  kept.reserve(audio.size());
  for_each_whole_frame(audio, [&](std::size_t at, std::size_t length) {
    kept.insert(kept.end(), audio.begin() + at, audio.begin() + at + length);
  });
  return kept;
}

double frames_playing_seconds(std::span<const uint8_t> audio) {
  double seconds = 0;
  for_each_whole_frame(audio, [&](std::size_t at, std::size_t) {
    auto [samples, rate] = frame_samples(audio.data() + at);
    // Each frame adds its own length, so a change of sample rate is counted rightly: 1152 samples
    // at 44100 Hz add about 0.026 s.
    seconds += double(samples) / rate;
  });
  return seconds;
}

// The fraction is dropped: 2.9 s of audio gives 2.
uint64_t frames_seconds(std::span<const uint8_t> audio) { return uint64_t(frames_playing_seconds(audio)); }

// The length of the unbroken run of whole frames from the first byte. Unlike whole_frames it stops
// at the first damage and does not look for frames beyond it.
std::size_t whole_frames_length(std::span<const uint8_t> audio) {
  std::size_t at = 0;
  while (at < audio.size()) {
    std::size_t length = frame_length(audio, at);
    if (length == 0 || length > audio.size() - at) break;
    at += length;
  }
  return at;
}

// Errors of the file helpers arrive as text, so a full disk is recognised by the system's message
// inside it. An exhausted quota counts as full too.
bool is_no_room_error(std::string_view error) {
  return error.find(errno_message(ENOSPC)) != std::string_view::npos ||
         error.find(errno_message(EDQUOT)) != std::string_view::npos;
}

namespace {

bool no_room(int err) { return err == ENOSPC || err == EDQUOT; }

// What goes to the disk at a time while held pieces are written out: a disk with a little
// room takes what fits.
constexpr std::size_t kWriteOutPiece = 64 * 1024;

// Rounds up to whole MiB: 0 bytes give 0, 1 byte gives 1, and 1048577 bytes give 2.
std::string mib_text(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

// Returns how many bytes were confirmed and the errno that stopped the rest, 0 when all went. The
// caller must keep the bytes after that count, since an error can come after some pieces were
// written.
std::pair<std::size_t, int> DraftBook::write_out(const fs::path& root, const fs::path& audio, Open& draft,
                                                 std::span<const uint8_t> bytes) {
  if (draft.fd.get() < 0) {
    // The drafts folder is the program's: a link in its place is refused, not followed.
    if (auto made = make_own_dirs(root, "drafts", "create drafts dir: {}"); !made) {
      // Lack of room for the folder is reported as ENOSPC, so callers keep the bytes and try again
      // instead of treating the draft as failed.
      if (is_no_room_error(made.error())) return {0, ENOSPC};
      log_line(made.error());
      return {0, EIO};
    }
    // A draft of this start left by an earlier page of this process (its page was lost
    // and kept it) is never written again: the new capture has a start of its own.
    auto created = open_draft_file(audio, true);
    if (!created) return {0, created.error()};
    draft.fd = std::move(*created);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // 150000 bytes go out as pieces of 65536, 65536 and 18928, each flushed before it counts.
    const std::size_t length = std::min(bytes.size() - done, kWriteOutPiece);
    std::string_view piece(reinterpret_cast<const char*>(bytes.data()) + done, length);
    int err = write_all(draft.fd.get(), piece);
    if (err == 0 && ::fdatasync(draft.fd.get()) != 0) err = errno;
    if (err != 0) {
      // What reached the file of this piece is unknown: it is cut off again (a cut needs no
      // room), so the file ends where the bytes confirmed end.
      if (::ftruncate(draft.fd.get(), off_t(draft.size)) != 0) {
        struct stat st {};
        if (::fstat(draft.fd.get(), &st) == 0) draft.size = uint64_t(st.st_size);
      }
      return {done, err};
    }
    draft.size += length;
    done += length;
  }
  return {done, 0};
}

// The flag falls only after a successful write, so a failed record stays due and write_held_of
// tries it again.
Status DraftBook::write_record(const fs::path& audio, Open& draft) {
  if (!draft.record_waiting) return ok();
  const fs::path record_file = fs::path(audio).replace_extension(".json");
  auto written = write_file_atomic(record_file, json::to_pretty(draft.record.to_json()), FileAccess::kPrivate);
  if (!written) return written;
  draft.record_waiting = false;
  return ok();
}

Status DraftBook::hold(Open& draft, std::span<const uint8_t> bytes, std::string_view error) {
  // The limit covers the held audio of all drafts and finalizes together. A refused piece is left
  // out whole, so the draft's length does not count it and the same bytes can be sent again.
  if (held_bytes_ + bytes.size() > held_limit_) {
    limit_reached_ = true;
    return fail(fmt::format("the disk is full and {} MB of the recording are held in memory, the most it holds",
                            mib_text(held_bytes_)));
  }
  draft.held.insert(draft.held.end(), bytes.begin(), bytes.end());
  held_bytes_ += bytes.size();
  no_room_ = std::string(error);
  return ok();
}

Result<uint64_t> DraftBook::append(const fs::path& root, const DraftRecord& record, uint64_t offset,
                                   std::span<const uint8_t> piece) {
  auto audio = draft_path(root, record.started_at, ".mp3");
  if (!audio) return fail(audio.error());
  auto record_file = draft_path(root, record.started_at, ".json");
  if (!record_file) return fail(record_file.error());
  // Asked before mutex_ is taken, so the callback does not run under the book's lock.
  if (before_write_) {
    if (auto allowed = before_write_(*audio); !allowed) return fail(allowed.error());
  }

  std::lock_guard lock(mutex_);
  // A piece that arrives after its recording was saved or discarded must not create the draft
  // anew.
  if (discarded_.contains(*audio)) return fail("draft of a saved recording");
  auto open = open_.find(*audio);
  if (open == open_.end()) {
    if (open_.size() >= kMaxOpenDrafts) return fail("too many open drafts");
    // The audio of this draft still waits in orphans_; opening it again would give one file two
    // writers.
    if (orphans_.contains(*audio)) return fail("draft of a recorder page that went");
    open = open_.emplace(*audio, Open{Fd(-1), 0, record}).first;
    // While the disk has no room the file is made once there is.
    if (no_room_.empty()) {
      if (auto made = make_own_dirs(root, "drafts", "create drafts dir: {}"); !made) {
        if (!is_no_room_error(made.error())) {
          // The entry goes again, so that a failed opening does not use up one of the
          // kMaxOpenDrafts places. A full disk instead keeps the entry without a file.
          open_.erase(open);
          return fail(made.error());
        }
      } else if (auto created = open_draft_file(*audio, true); created) {
        open->second.fd = std::move(*created);
      } else if (!no_room(created.error())) {
        open_.erase(open);
        return fail(fmt::format("open draft: {}", errno_message(created.error())));
      }
    }
  }
  Open& draft = open->second;
  const uint64_t length = draft.size + draft.held.size();
  // A piece may overlap what is held but not leave a hole, which would shift all audio after it.
  if (offset > length) return fail(fmt::format("draft gap: holds {} bytes, piece starts at {}", length, offset));
  // With 1000 bytes held, a piece of 500 at offset 800 has 200 known bytes; the other 300 are
  // added and 1300 is returned. Sending it again adds nothing, so a repeat is harmless to the
  // audio.
  const uint64_t known = length - offset;
  if (known < piece.size()) {
    std::span<const uint8_t> fresh = piece.subspan(std::size_t(known));
    // Once bytes are held, newer ones must queue behind them: written straight to the file they
    // would come before older audio.
    if (draft.held.empty() && no_room_.empty()) {
      auto [written, err] = write_out(root, *audio, draft, fresh);
      if (err != 0 && !no_room(err)) return fail(fmt::format("write draft: {}", errno_message(err)));
      if (err != 0) {
        // Only the part not confirmed on the disk is held; the pieces before it are already
        // counted in draft.size.
        if (auto held = hold(draft, fresh.subspan(written), errno_message(err)); !held) return fail(held.error());
      }
    } else if (auto held = hold(draft, fresh, no_room_.empty() ? errno_message(ENOSPC) : no_room_); !held) {
      return fail(held.error());
    }
  }
  draft.record = record;
  draft.record_waiting = true;
  // The record is written only when no audio waits, so the file's record does not run ahead of its
  // audio. Otherwise record_waiting leaves it to write_held_of.
  if (draft.fd.get() >= 0 && draft.held.empty()) {
    if (auto folders = check_own_folders(root, *record_file); !folders) return fail(folders.error());
    if (auto written = write_record(*audio, draft); !written) {
      if (!is_no_room_error(written.error())) return fail(written.error());
      // The record waits for room like the pieces.
      if (no_room_.empty()) no_room_ = errno_message(ENOSPC);
    }
  }
  // Counts held bytes as well, so this is the highest offset at which the next piece may start.
  return draft.size + draft.held.size();
}

// True when both audio and record of this draft are on the disk. The audio goes first; if any of
// it remains, the record is not tried.
bool DraftBook::write_held_of(const fs::path& root, const fs::path& audio, Open& draft) {
  // A draft without a file goes through write_out even with nothing held, because that call
  // creates the file.
  if (!draft.held.empty() || draft.fd.get() < 0) {
    auto [written, err] = write_out(root, audio, draft, draft.held);
    // Only confirmed bytes leave memory; the rest keeps its order for the next try.
    draft.held.erase(draft.held.begin(), draft.held.begin() + std::ptrdiff_t(written));
    held_bytes_ -= written;
    if (err != 0) {
      if (!no_room(err)) log_line(fmt::format("write draft {}: {}", audio.filename().string(), errno_message(err)));
      return false;
    }
  }
  if (auto written = write_record(audio, draft); !written) {
    if (!is_no_room_error(written.error())) log_line(fmt::format("draft record: {}", written.error()));
    return false;
  }
  return true;
}

bool DraftBook::write_held(const fs::path& root) {
  std::lock_guard lock(mutex_);
  bool all = true;
  // The call stands before `&& all`, so one draft that fails does not keep the later ones from
  // being tried.
  for (auto& [audio, draft] : open_) all = write_held_of(root, audio, draft) && all;
  for (auto it = orphans_.begin(); it != orphans_.end();) {
    if (write_held_of(root, it->first, it->second)) {
      // An orphan that is fully written leaves the book, so is_open turns false for it;
      // take_written_orphans reports the count.
      it = orphans_.erase(it);
      ++written_orphans_;
    } else {
      all = false;
      ++it;
    }
  }
  if (all) {
    limit_reached_ = false;
    // Finalizes held in memory still wait for room, so the reason stays until they are released.
    if (held_finalizes_.empty()) no_room_.clear();
  }
  return all;
}

// Runs under the caller's lock, because room and take_room_change both need it and std::mutex
// cannot be taken twice by one thread.
DraftRoom DraftBook::room_locked() const {
  DraftRoom room;
  room.held_bytes = held_bytes_;
  room.limit_reached = limit_reached_;
  room.full = held_bytes_ > 0 || limit_reached_ || !held_finalizes_.empty();
  // A draft whose file could not be made may hold no bytes yet, but its waiting record still means
  // the disk is full.
  for (const auto& [audio, draft] : open_) room.full = room.full || (draft.record_waiting && draft.fd.get() < 0);
  if (!room.full) return room;
  room.error = no_room_.empty() ? errno_message(ENOSPC) : no_room_;
  return room;
}

DraftRoom DraftBook::room() const {
  std::lock_guard lock(mutex_);
  return room_locked();
}

std::optional<DraftRoomChange> DraftBook::take_room_change() {
  std::lock_guard lock(mutex_);
  DraftRoom now = room_locked();
  // Compares with what was last handed out, so each change is reported once and a repeated call
  // gives nothing.
  if (now == told_) return std::nullopt;
  DraftRoomChange change{told_, now};
  told_ = std::move(now);
  return change;
}

// The part of an open draft that is not in its file yet; it follows the file's bytes. Empty for a
// draft that is not open, orphans included.
std::vector<uint8_t> DraftBook::held_audio(const fs::path& audio) const {
  std::lock_guard lock(mutex_);
  auto open = open_.find(audio);
  if (open == open_.end()) return {};
  return open->second.held;
}

std::size_t DraftBook::take_written_orphans() {
  std::lock_guard lock(mutex_);
  return std::exchange(written_orphans_, 0);
}

bool DraftBook::hold_finalize(HeldFinalize held) {
  std::lock_guard lock(mutex_);
  auto earlier = held_finalizes_.find(held.created_at);
  const uint64_t earlier_bytes = earlier == held_finalizes_.end() ? 0 : earlier->second.audio.size();
  // A finalize with the same start replaces the earlier one, so its bytes are taken off first.
  // With a limit of 100, 90 held and 30 of them the earlier one's, a new one of 40 just fits: 90 -
  // 30 + 40 = 100.
  if (held_bytes_ - earlier_bytes + held.audio.size() > held_limit_) return false;
  held_bytes_ = held_bytes_ - earlier_bytes + held.audio.size();
  no_room_ = held.error;
  // The key needs a string of its own, since `held` is moved into the map by the same call.
  std::string key = held.created_at;
  held_finalizes_.insert_or_assign(std::move(key), std::move(held));
  return true;
}

void DraftBook::set_unsaved_drafts(std::vector<WaitingRecording> unsaved) {
  std::lock_guard lock(mutex_);
  // The count is kept apart from the list so that claim_unsaved_retry can test it before taking
  // the lock.
  unsaved_.store(unsaved.size());
  unsaved_list_ = std::move(unsaved);
}

std::vector<WaitingRecording> DraftBook::waiting_recordings() const {
  std::lock_guard lock(mutex_);
  std::vector<WaitingRecording> out;
  for (const auto& [start, held] : held_finalizes_)
    out.push_back({held.title, held.created_at, held.duration_seconds, held.audio.size(), held.error});
  out.insert(out.end(), unsaved_list_.begin(), unsaved_list_.end());
  return out;
}

// Gives copies, so the caller can work through them without the lock; release_finalize then drops
// one by its start.
std::vector<HeldFinalize> DraftBook::held_finalizes() const {
  std::lock_guard lock(mutex_);
  std::vector<HeldFinalize> out;
  for (const auto& [start, held] : held_finalizes_) out.push_back(held);
  return out;
}

std::size_t DraftBook::held_finalize_count() const {
  std::lock_guard lock(mutex_);
  return held_finalizes_.size();
}

void DraftBook::release_finalize(std::string_view created_at) {
  std::lock_guard lock(mutex_);
  auto held = held_finalizes_.find(std::string(created_at));
  if (held == held_finalizes_.end()) return;
  held_bytes_ -= held->second.audio.size();
  held_finalizes_.erase(held);
  // After a reached limit the reason stays here, and write_held clears both once everything is
  // written.
  if (held_bytes_ == 0 && !limit_reached_) no_room_.clear();
}

// Drops everything kept for a saved recording: its held finalize and each open draft whose record
// names this recording start. Failures are logged and do not stop the remaining removals.
void DraftBook::discard_recording(std::string_view recording_started_at, std::string_view saved_in) {
  std::lock_guard lock(mutex_);
  note_commit(recording_started_at);
  if (auto held = held_finalizes_.find(std::string(recording_started_at)); held != held_finalizes_.end()) {
    held_bytes_ -= held->second.audio.size();
    held_finalizes_.erase(held);
  }
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second.record.recording_started_at != recording_started_at) {
      ++it;
      continue;
    }
    if (!saved_in.empty()) {
      // A kill before the removals leaves a draft the next start knows is saved.
      DraftRecord marked = it->second.record;
      marked.saved_in = std::string(saved_in);
      const fs::path record_file = fs::path(it->first).replace_extension(".json");
      if (auto written = write_file_atomic(record_file, json::to_pretty(marked.to_json()), FileAccess::kPrivate);
          !written)
        log_line(fmt::format("mark draft saved: {}", written.error()));
    }
    // The iterator moves on before the call, because close_and_remove erases the element it is
    // given.
    if (auto removed = close_and_remove(it++); !removed) log_line(removed.error());
  }
  if (held_bytes_ == 0) {
    no_room_.clear();
    limit_reached_ = false;
  }
}

Status DraftBook::discard_capture(const fs::path& root, std::string_view started_at) {
  auto audio = draft_path(root, started_at, ".mp3");
  if (!audio) return fail(audio.error());
  std::lock_guard lock(mutex_);
  note_commit(started_at);
  // Marked even when no draft is open, so that a late piece of this capture is refused by append.
  discarded_.insert(*audio);
  // Only a draft this process has open is its page's: one left by an earlier process (or a
  // lost page) holds audio that page no longer speaks for.
  auto open = open_.find(*audio);
  if (open == open_.end()) return {};
  return close_and_remove(open);
}

Status DraftBook::close_and_remove(std::map<fs::path, Open>::iterator open) {
  // A copy, because erasing the entry destroys the key it comes from.
  const fs::path audio = open->first;
  discarded_.insert(audio);
  held_bytes_ -= open->second.held.size();
  // Erasing the entry also closes its descriptor, before the files are removed below.
  open_.erase(open);
  if (held_bytes_ == 0) {
    no_room_.clear();
    limit_reached_ = false;
  }
  // remove_draft uses only the two paths, so the record is filled with a placeholder error.
  return remove_draft(LeftDraft{audio, fs::path(audio).replace_extension(".json"), fail("not read")});
}

// Returns the drafts that are completely on the disk. The others move to orphans_ with descriptor
// and held bytes, where write_held goes on trying them.
std::vector<fs::path> DraftBook::close_all() {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> closed;
  for (auto& [audio, draft] : open_) {
    // The audio lies at root/drafts/id.mp3, so two steps up lead back to the root.
    const fs::path root = audio.parent_path().parent_path();
    if (write_held_of(root, audio, draft)) {
      closed.push_back(audio);
      continue;
    }
    log_line(fmt::format("draft {}: {} bytes wait in memory for room on the disk", audio.filename().string(),
                         draft.held.size()));
    orphans_.insert_or_assign(audio, std::move(draft));
  }
  open_.clear();
  return closed;
}

bool DraftBook::is_open(const fs::path& audio) const {
  std::lock_guard lock(mutex_);
  // Orphans count as open: part of their audio may be in memory only, so the file alone is not yet
  // the whole draft.
  return open_.contains(audio) || orphans_.contains(audio);
}

std::vector<std::pair<fs::path, DraftRecord>> DraftBook::open_drafts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<fs::path, DraftRecord>> out;
  for (const auto& [audio, draft] : open_) out.emplace_back(audio, draft.record);
  return out;
}

// Checks both starts of each open draft, since a capture's own start and that of the recording it
// belongs to can give different ids.
bool DraftBook::holds_recording_id(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [audio, draft] : open_) {
    if (recording_id_from_timestamp(draft.record.started_at) == id ||
        recording_id_from_timestamp(draft.record.recording_started_at) == id)
      return true;
  }
  return false;
}

bool DraftBook::claim_unsaved_retry(std::chrono::steady_clock::duration every) {
  // With nothing unsaved the answer comes without the lock and the retry time stays untouched.
  if (unsaved_.load() == 0) return false;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Test and update share the lock, so only one of several callers wins each period. With a period
  // of 60 s after a claim, a call at 59 s is refused and one at 60 s granted; the first ever is
  // granted at once.
  if (last_retry_ && now - *last_retry_ < every) return false;
  last_retry_ = now;
  return true;
}

std::size_t DraftBook::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void DraftBook::note_commit(std::string_view started_at) {
  ++commits_;
  // Enough for the windows a quick run of starts and stops keeps waiting.
  constexpr size_t kKept = 32;
  // At 32 entries the oldest start makes way, so committed can forget an old one, while commits_
  // goes on counting.
  if (committed_starts_.size() == kKept) committed_starts_.erase(committed_starts_.begin());
  committed_starts_.emplace_back(started_at);
}

bool DraftBook::committed(std::chrono::system_clock::time_point started_at) const {
  // Both sides are cut to whole milliseconds, so 10:00:00.1234 matches a stored 10:00:00.1239. A
  // stored start that does not parse matches nothing.
  const auto wanted = std::chrono::floor<std::chrono::milliseconds>(started_at);
  std::lock_guard lock(mutex_);
  return std::any_of(committed_starts_.begin(), committed_starts_.end(), [&](const std::string& start) {
    const std::optional<std::chrono::system_clock::time_point> at = parse_rfc3339(start);
    return at && std::chrono::floor<std::chrono::milliseconds>(*at) == wanted;
  });
}

uint64_t DraftBook::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

// Pairs audio and record files by their stem. A missing folder is an ordinary empty result; other
// failures are told in `problem`, beside whatever was found until then.
DraftsFolder read_drafts_folder(const fs::path& root) {
  DraftsFolder found;
  const fs::path folder = drafts_dir(root);
  // The folder itself is the program's: a link in its place (to a folder outside the data
  // root) is never read, nor anything removed through it.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return found;
    if (err == ELOOP || err == ENOTDIR)
      found.problem = fmt::format("drafts folder {}: not a folder of the program's (a link or a file); left as it is",
                                  folder.string());
    else
      found.problem = fmt::format("drafts folder {}: cannot be read: {}", folder.string(), errno_message(err));
    return found;
  }
  // The stream takes over the descriptor, hence the release; closedir closes it at the end.
  DIR* stream = ::fdopendir(dir.release());
  if (!stream) {
    found.problem = fmt::format("drafts folder {}: cannot be read: {}", folder.string(), errno_message(errno));
    return found;
  }
  std::set<std::string> audio_stems, record_stems;
  for (;;) {
    errno = 0;  // readdir tells its failure from the end only through errno
    const dirent* entry = ::readdir(stream);
    if (!entry) break;
    const std::string name = entry->d_name;
    // Temporary files of a record write are passed over, being neither audio nor record.
    if (name == "." || name == ".." || is_atomic_temp_name(name)) continue;
    const fs::path file(name);
    if (file.extension() == ".mp3") audio_stems.insert(file.stem().string());
    if (file.extension() == ".json") record_stems.insert(file.stem().string());
  }
  if (errno != 0)
    found.problem = fmt::format("drafts folder {}: cannot be read: {}", folder.string(), errno_message(errno));
  ::closedir(stream);
  for (const std::string& stem : record_stems) {
    if (!audio_stems.contains(stem)) found.lone_records.push_back(folder / (stem + ".json"));
  }
  // Audio is listed even when its record is missing or unreadable: the error stands in the
  // record's place, and record_missing tells the first case from the second.
  for (const std::string& stem : audio_stems) {
    LeftDraft draft{folder / (stem + ".mp3"), folder / (stem + ".json"), fail("not read")};
    if (!record_stems.contains(stem)) {
      draft.record_missing = true;
      draft.record = fail("read draft record: no such file");
    } else if (auto bytes = read_draft_file(draft.record_file, kMaxDraftRecordBytes); !bytes) {
      draft.record = fail(fmt::format("read draft record: {}", bytes.error()));
    } else if (auto record = json::decode<DraftRecord>(
                   std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
               !record) {
      draft.record = fail(fmt::format("read draft record: {}", record.error()));
    } else {
      draft.record = std::move(*record);
    }
    found.drafts.push_back(std::move(draft));
  }
  return found;
}

// Gives the drafts alone; a caller that must know of a folder problem or lone records needs
// read_drafts_folder.
std::vector<LeftDraft> list_left_drafts(const fs::path& root) { return read_drafts_folder(root).drafts; }

Status remove_draft(const LeftDraft& draft) {
  // The audio goes first: a stop between the two leaves a lone record, which read_drafts_folder
  // lists apart, and not audio that looks like an unsaved draft.
  for (const fs::path& file : {draft.audio, draft.record_file}) {
    if (auto removed = remove_file_if_present(file); !removed)
      return fail(fmt::format("remove draft: {}", removed.error().message()));
  }
  // Flushes the folder so that the removals themselves last through a crash.
  sync_folder(draft.audio.parent_path());
  return ok();
}

}  // namespace vorn::storage

namespace vorn::json {

ReadStatus Decode<storage::DraftRecord>::read(Reader& r, storage::DraftRecord& out) { return read_fields(r, out); }

}  // namespace vorn::json
