#include "src/storage/draft.h"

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

  std::lock_guard lock(mutex_);
  if (discarded_.contains(*audio)) return fail("draft of a saved recording");
  auto open = open_.find(*audio);
  if (open == open_.end()) {
    // The drafts folder is the program's own: a link in its place is refused, not followed.
    if (auto made = make_own_dirs(root, "drafts", "create drafts dir: {}"); !made) return fail(made.error());
    // A draft of this start left by an earlier page of this process (its page was lost
    // and kept it) is never written again: the new capture has a start of its own.
    auto created = open_draft_file(*audio, true);
    if (!created) return fail(fmt::format("open draft: {}", errno_message(created.error())));
    open = open_.emplace(*audio, Open{std::move(*created), 0, record.recording_started_at}).first;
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
  draft.recording_started_at = record.recording_started_at;
  if (auto folders = check_own_folders(root, *record_file); !folders) return fail(folders.error());
  if (auto written = write_file_atomic(*record_file, json::to_pretty(record.to_json()), FileAccess::kPrivate); !written)
    return fail(written.error());
  return draft.size;
}

void DraftBook::discard_recording(std::string_view recording_started_at) {
  std::lock_guard lock(mutex_);
  ++commits_;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second.recording_started_at != recording_started_at) {
      ++it;
      continue;
    }
    const fs::path audio = it->first;
    discarded_.insert(audio);
    it = open_.erase(it);
    LeftDraft draft{audio, fs::path(audio).replace_extension(".json"), fail("not read")};
    if (auto removed = remove_draft(draft); !removed) log_line(removed.error());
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
  if (open_.erase(*audio) == 0) return {};
  return remove_draft(LeftDraft{*audio, fs::path(*audio).replace_extension(".json"), fail("not read")});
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

std::size_t DraftBook::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

uint64_t DraftBook::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

std::vector<LeftDraft> list_left_drafts(const fs::path& root) {
  std::vector<LeftDraft> drafts;
  std::error_code ec;
  fs::directory_iterator it(drafts_dir(root), ec);
  if (ec) return drafts;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path file = it->path();
    if (file.extension() != ".mp3" || is_atomic_temp_name(file.filename().string())) continue;
    LeftDraft draft{file, fs::path(file).replace_extension(".json"), fail("not read")};
    auto bytes = read_file(draft.record_file);
    if (!bytes) {
      draft.record = fail(fmt::format("read draft record: {}", bytes.error().message()));
    } else if (auto record = json::decode<DraftRecord>(*bytes); !record) {
      draft.record = fail(fmt::format("read draft record: {}", record.error()));
    } else {
      draft.record = std::move(*record);
    }
    drafts.push_back(std::move(draft));
  }
  std::sort(drafts.begin(), drafts.end(), [](const LeftDraft& a, const LeftDraft& b) { return a.audio < b.audio; });
  return drafts;
}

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
      .read();
}

}  // namespace vorn::json
