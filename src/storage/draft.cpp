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
#include "src/core/log.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/storage/own_folders.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

Result<fs::path> draft_path(const fs::path& root, std::string_view started_at, std::string_view extension) {
  std::string id = pending_id_from_timestamp(started_at);
  if (!validate_pending_id(id)) return fail(fmt::format("invalid draft id: {}", id));
  return drafts_dir(root) / (id + std::string(extension));
}

// The byte length of the MPEG Layer III frame whose header starts at `at`, or 0 when no
// frame header is there.
std::size_t frame_length(std::span<const uint8_t> bytes, std::size_t at) {
  if (bytes.size() - at < 4) return 0;
  const uint8_t* h = bytes.data() + at;
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const unsigned version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const unsigned layer = (h[1] >> 1) & 3;    // 1 Layer III
  const unsigned rate_index = h[2] >> 4;
  const unsigned sample_index = (h[2] >> 2) & 3;
  const unsigned padding = (h[2] >> 1) & 1;
  if (version == 1 || layer != 1 || rate_index == 0 || rate_index == 15 || sample_index == 3) return 0;
  static constexpr std::array<unsigned, 15> kMpeg1 = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr std::array<unsigned, 15> kMpeg2 = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr std::array<unsigned, 3> kRates = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const unsigned kbps = mpeg1 ? kMpeg1[rate_index] : kMpeg2[rate_index];
  const unsigned rate = kRates[sample_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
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
    if (length != 0 && length <= audio.size() - at) {
      frame(at, length);
      at += length;
      in_step = true;
    } else {
      ++at;
      in_step = false;
    }
  }
}

}  // namespace

json::Value DraftRecord::to_json() const {
  json::Value object = json::Value::object();
  object["startedAt"] = started_at;
  object["recordingStartedAt"] = recording_started_at;
  object["title"] = title;
  object["backend"] = backend;
  object["durationSeconds"] = duration_seconds;
  if (meeting_id) object["meetingId"] = *meeting_id;
  if (append_to) object["appendTo"] = *append_to;
  if (force_new) object["forceNew"] = *force_new;
  if (saved_in) object["savedIn"] = *saved_in;
  return object;
}

fs::path drafts_dir(const fs::path& root) { return root / "drafts"; }

Expected<Fd, int> open_draft_file(const fs::path& path, bool create) {
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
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
    if (got == 0) break;
    done += std::size_t(got);
  }
  bytes.resize(done);
  return bytes;
}

std::vector<uint8_t> whole_frames(std::span<const uint8_t> audio) {
  std::vector<uint8_t> kept;
  kept.reserve(audio.size());
  for_each_whole_frame(audio, [&](std::size_t at, std::size_t length) {
    kept.insert(kept.end(), audio.begin() + at, audio.begin() + at + length);
  });
  return kept;
}

uint64_t frames_seconds(std::span<const uint8_t> audio) {
  double seconds = 0;
  for_each_whole_frame(audio, [&](std::size_t at, std::size_t) {
    auto [samples, rate] = frame_samples(audio.data() + at);
    seconds += double(samples) / rate;
  });
  return uint64_t(seconds);
}

std::size_t whole_frames_length(std::span<const uint8_t> audio) {
  std::size_t at = 0;
  while (at < audio.size()) {
    std::size_t length = frame_length(audio, at);
    if (length == 0 || length > audio.size() - at) break;
    at += length;
  }
  return at;
}

Result<uint64_t> DraftBook::append(const fs::path& root, const DraftRecord& record, uint64_t offset,
                                   std::span<const uint8_t> piece) {
  auto audio = draft_path(root, record.started_at, ".mp3");
  if (!audio) return fail(audio.error());
  auto record_file = draft_path(root, record.started_at, ".json");
  if (!record_file) return fail(record_file.error());
  if (before_write_) {
    if (auto allowed = before_write_(*audio); !allowed) return fail(allowed.error());
  }

  std::lock_guard lock(mutex_);
  if (discarded_.contains(*audio)) return fail("draft of a saved recording");
  auto open = open_.find(*audio);
  if (open == open_.end()) {
    if (open_.size() >= kMaxOpenDrafts) return fail("too many open drafts");
    // The drafts folder is the program's own: a link in its place is refused, not followed.
    if (auto made = make_own_dirs(root, "drafts", "create drafts dir: {}"); !made) return fail(made.error());
    // A draft of this start left by an earlier page of this process (its page was lost
    // and kept it) is never written again: the new capture has a start of its own.
    auto created = open_draft_file(*audio, true);
    if (!created) return fail(fmt::format("open draft: {}", errno_message(created.error())));
    open = open_.emplace(*audio, Open{std::move(*created), 0, record}).first;
  }
  Open& draft = open->second;
  if (offset > draft.size)
    return fail(fmt::format("draft gap: holds {} bytes, piece starts at {}", draft.size, offset));
  const uint64_t known = draft.size - offset;
  if (known < piece.size()) {
    std::string_view fresh(reinterpret_cast<const char*>(piece.data()) + known, piece.size() - known);
    if (int err = write_all(draft.fd.get(), fresh); err != 0) {
      // What reached the file is unknown now: the size is read back so a resend lines up.
      struct stat st {};
      if (::fstat(draft.fd.get(), &st) == 0) draft.size = uint64_t(st.st_size);
      return fail(fmt::format("write draft: {}", errno_message(err)));
    }
    draft.size += fresh.size();
  }
  if (::fdatasync(draft.fd.get()) != 0) return fail(fmt::format("sync draft: {}", errno_message(errno)));
  draft.record = record;
  if (auto folders = check_own_folders(root, *record_file); !folders) return fail(folders.error());
  if (auto written = write_file_atomic(*record_file, json::to_pretty(record.to_json()), FileAccess::kPrivate); !written)
    return fail(written.error());
  return draft.size;
}

void DraftBook::discard_recording(std::string_view recording_started_at, std::string_view saved_in) {
  std::lock_guard lock(mutex_);
  ++commits_;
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
    if (auto removed = close_and_remove(it++); !removed) log_line(removed.error());
  }
}

Status DraftBook::discard_capture(const fs::path& root, std::string_view started_at) {
  auto audio = draft_path(root, started_at, ".mp3");
  if (!audio) return fail(audio.error());
  std::lock_guard lock(mutex_);
  ++commits_;
  discarded_.insert(*audio);
  // Only a draft this process has open is its page's: one left by an earlier process (or a
  // lost page) holds audio that page no longer speaks for.
  auto open = open_.find(*audio);
  if (open == open_.end()) return {};
  return close_and_remove(open);
}

Status DraftBook::close_and_remove(std::map<fs::path, Open>::iterator open) {
  const fs::path audio = open->first;
  discarded_.insert(audio);
  open_.erase(open);
  return remove_draft(LeftDraft{audio, fs::path(audio).replace_extension(".json"), fail("not read")});
}

std::vector<fs::path> DraftBook::close_all() {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> closed;
  for (auto& [audio, draft] : open_) closed.push_back(audio);
  open_.clear();
  return closed;
}

bool DraftBook::is_open(const fs::path& audio) const {
  std::lock_guard lock(mutex_);
  return open_.contains(audio);
}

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
  if (unsaved_.load() == 0) return false;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (last_retry_ && now - *last_retry_ < every) return false;
  last_retry_ = now;
  return true;
}

std::size_t DraftBook::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

uint64_t DraftBook::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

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

std::vector<LeftDraft> list_left_drafts(const fs::path& root) { return read_drafts_folder(root).drafts; }

Status remove_draft(const LeftDraft& draft) {
  for (const fs::path& file : {draft.audio, draft.record_file}) {
    if (auto removed = remove_file_if_present(file); !removed)
      return fail(fmt::format("remove draft: {}", removed.error().message()));
  }
  sync_folder(draft.audio.parent_path());
  return ok();
}

}  // namespace vorn::storage

namespace vorn::json {

ReadStatus Decode<storage::DraftRecord>::read(Reader& r, storage::DraftRecord& out) {
  return r.record("struct DraftRecord")
      .required("startedAt", out.started_at)
      .required("recordingStartedAt", out.recording_started_at)
      .required("title", out.title)
      .required("backend", out.backend)
      .required("durationSeconds", out.duration_seconds)
      .optional("meetingId", out.meeting_id)
      .optional("appendTo", out.append_to)
      .optional("forceNew", out.force_new)
      .optional("savedIn", out.saved_in)
      .read();
}

}  // namespace vorn::json
