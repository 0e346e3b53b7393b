#pragma once
// The records of one recording folder ("meta.json", "segments.json") and the two replies
// the library reads (`LocalRecordingSummary`, `RecordingStatusReport`).
//
// Stored form: the strict reader's rules on reading (unknown keys skipped; a repeated key,
// a missing required key, a wrong type or an unknown status text fail the whole read) and
// json::to_pretty on writing (keys in declaration order, absent optional fields left out,
// no newline after the closing brace). Replies travel as compact JSON of to_json().
//
// The read and write functions are blocking and take no lock: a caller that changes
// "meta.json" re-reads, changes and writes it under the recording's record lock (locks.h),
// with the other files of the same change (intent.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn::storage {

class Environment;

enum class RecordingStatus { kRecording, kTranscribing, kDone, kFailed };
enum class NotesStatus { kPending, kReady, kFailed };

// "recording", "transcribing", "done", "failed"
std::string_view to_text(RecordingStatus status);
// "pending", "ready", "failed"
std::string_view to_text(NotesStatus status);

struct Participant {
  uint32_t id = 0;    // the speaker number segments refer to
  std::string label;  // the name shown for the speaker
  json::Value to_json() const;
  bool operator==(const Participant&) const = default;
};

struct Segment {
  uint32_t speaker = 0;  // the id of a Participant
  std::string text;
  double start = 0;  // seconds from the start of the recording
  double end = 0;
  json::Value to_json() const;
  bool operator==(const Segment&) const = default;
};

// "meta.json" of a recording folder.
struct RecordingMeta {
  std::string id;
  std::string title;
  std::string created_at;  // RFC 3339 text as the finalize request gave it
  uint64_t duration_seconds = 0;
  RecordingStatus status = RecordingStatus::kRecording;
  std::optional<std::string> language;
  std::vector<Participant> participants;
  std::optional<std::string> model_version;
  std::optional<std::string> error;
  std::optional<std::string> notes_error;
  std::optional<std::string> last_clip_end_at;
  // The MP3 in the vault's Attachments; absent: "recording.mp3" in the recording folder.
  // Read from disk, so it is checked (validate_audio_filename) before it names a path.
  std::optional<std::string> audio_file;
  std::optional<std::string> notes_written;
  bool title_is_default = false;

  json::Value to_json() const;
  bool operator==(const RecordingMeta&) const = default;
};

// "segments.json" of a recording folder.
struct SegmentsFile {
  std::optional<std::string> language;
  std::vector<Participant> participants;
  std::vector<Segment> segments;

  json::Value to_json() const;
  bool operator==(const SegmentsFile&) const = default;
};

// One row of the recording list.
struct LocalRecordingSummary {
  std::string id;
  std::string title;
  std::string created_at;
  uint64_t duration_seconds = 0;
  RecordingStatus status = RecordingStatus::kRecording;
  std::optional<std::string> last_clip_end_at;
  bool has_audio = false;
  bool has_note = false;
  bool has_transcript = false;
  std::optional<std::string> audio_file;  // copy of the record's; not part of the JSON form
  // Why a recording that waits for room on the disk (not in the store yet) is not saved.
  std::optional<std::string> error;

  json::Value to_json() const;
  // The compact JSON of to_json() up to the three flags that end it, without the closing
  // brace: what a listing keeps of a recording whose flags it settles at each listing. The
  // whole text is json_head() followed by append_summary_flags.
  std::string json_head() const;
};

// Appends `,"hasAudio":…,"hasNote":…,"hasTranscript":…}` to a summary's json_head().
void append_summary_flags(std::string& out, bool has_audio, bool has_note, bool has_transcript);

// The reply of the status poll.
struct RecordingStatusReport {
  RecordingStatus status = RecordingStatus::kRecording;
  bool has_transcript = false;
  bool has_note = false;
  NotesStatus notes_status = NotesStatus::kPending;

  json::Value to_json() const;
};

// A list reply: the records' JSON forms in order.
template <typename T>
json::Value to_json_array(const std::vector<T>& items) {
  json::Value array = json::Value::array();
  for (const auto& item : items) array.push_back(item.to_json());
  return array;
}

inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kSegmentsFile = "segments.json";

// Reads "meta.json" of the folder. "read meta: {}" (any read failure) or "parse meta: {}"
// (the reader's message with its position).
Result<RecordingMeta> read_recording_meta(const std::filesystem::path& folder);
// Parses the bytes of a "meta.json" (the reader's message without a prefix).
Result<RecordingMeta> parse_recording_meta(std::string_view bytes);
// The bytes "meta.json" and "segments.json" hold for a record (what the writers below write;
// a change of several files writes them itself).
std::string recording_meta_bytes(const RecordingMeta& meta);
std::string segments_file_bytes(const SegmentsFile& segments);

// Writes "meta.json" atomically; the folder must exist ("write tmp: {}", "rename: {}").
// With an environment, through its writer.
Status write_recording_meta(const std::filesystem::path& folder, const RecordingMeta& meta);
Status write_recording_meta(const Environment& env, const std::filesystem::path& folder, const RecordingMeta& meta);

// Reads "segments.json": absent when the file does not exist; "read segments: {}",
// "parse segments: {}".
Result<std::optional<SegmentsFile>> read_segments_file(const std::filesystem::path& folder);
Status write_segments_file(const std::filesystem::path& folder, const SegmentsFile& segments);

}  // namespace vorn::storage

namespace vorn::json {

template <>
struct Decode<storage::RecordingStatus> {
  static ReadStatus read(Reader& r, storage::RecordingStatus& out);
};
template <>
struct Decode<storage::Participant> {
  static ReadStatus read(Reader& r, storage::Participant& out);
};
template <>
struct Decode<storage::Segment> {
  static ReadStatus read(Reader& r, storage::Segment& out);
};
template <>
struct Decode<storage::RecordingMeta> {
  static ReadStatus read(Reader& r, storage::RecordingMeta& out);
};
template <>
struct Decode<storage::SegmentsFile> {
  static ReadStatus read(Reader& r, storage::SegmentsFile& out);
};

}  // namespace vorn::json
