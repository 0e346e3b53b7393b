/*
 * Converts the records of a recording folder between structs and JSON, and reads and writes the
 * files that hold them. Field tables drive both directions for the stored records, so decoding and
 * encoding cannot disagree on keys. The list row and the status reply are built by hand and only
 * ever written. The row has two routes to the same text, a whole JSON value or a cached head
 * completed later with the flags, and both must be changed together.
 */
#include "src/storage/records.h"

#include <array>

#include <fmt/format.h>

#include "src/core/json_fields.h"
#include "src/storage/files.h"
#include "src/storage/store_write.h"

namespace vorn::storage {
namespace {

// Indexed by the enum's numeric value, so the order must follow the declaration of
// RecordingStatus: kDone is 2 and gives "done". A new enumerator needs its name at the same
// position, since the lookup in to_text has no bounds check. The decoder uses this array too, so
// changing a text makes stored files with the old one unreadable.
constexpr std::array<std::string_view, 4> kStatusNames = {"recording", "transcribing", "done", "failed"};
// Same rule for NotesStatus. These texts only go out in the status reply; no decoder here reads
// them.
constexpr std::array<std::string_view, 3> kNotesStatusNames = {"pending", "ready", "failed"};

// An absent value leaves the key out altogether instead of writing null.
void put_optional(json::Value& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace
}  // namespace vorn::storage

// The stored forms: keys in this order, read and written by these tables alone.
namespace vorn::json {

using storage::Participant;
using storage::RecordingMeta;
using storage::Segment;
using storage::SegmentsFile;

template <>
struct Fields<Participant> {
  static constexpr auto list =
      fields("struct Participant", required("id", &Participant::id), required("label", &Participant::label));
};

template <>
struct Fields<Segment> {
  static constexpr auto list =
      fields("struct Segment", required("speaker", &Segment::speaker), required("text", &Segment::text),
             required("start", &Segment::start), required("end", &Segment::end));
};

template <>
struct Fields<RecordingMeta> {
  // A struct field without an entry here is neither saved nor loaded. Only id, title, createdAt,
  // durationSeconds and status are required; a new field should be optional or defaulted, because
  // a required one would make every existing "meta.json" fail to parse.
  static constexpr auto list = fields(
      "struct RecordingMeta", required("id", &RecordingMeta::id), required("title", &RecordingMeta::title),
      required("createdAt", &RecordingMeta::created_at), required("durationSeconds", &RecordingMeta::duration_seconds),
      required("status", &RecordingMeta::status), optional("language", &RecordingMeta::language),
      defaulted("participants", &RecordingMeta::participants), optional("modelVersion", &RecordingMeta::model_version),
      optional("error", &RecordingMeta::error), optional("notesError", &RecordingMeta::notes_error),
      optional("lastClipEndAt", &RecordingMeta::last_clip_end_at), optional("audioFile", &RecordingMeta::audio_file),
      optional("notesWritten", &RecordingMeta::notes_written),
      defaulted("titleIsDefault", &RecordingMeta::title_is_default));
};

template <>
struct Fields<SegmentsFile> {
  // None of the three keys is required, so a file lacking some of them is not refused for that.
  static constexpr auto list =
      fields("struct SegmentsFile", optional("language", &SegmentsFile::language),
             defaulted("participants", &SegmentsFile::participants), defaulted("segments", &SegmentsFile::segments));
};

}  // namespace vorn::json

namespace vorn::storage {

std::string_view to_text(RecordingStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::string_view to_text(NotesStatus status) { return kNotesStatusNames[static_cast<std::size_t>(status)]; }

json::Value Participant::to_json() const { return json::write_fields(*this); }

json::Value Segment::to_json() const { return json::write_fields(*this); }

json::Value RecordingMeta::to_json() const { return json::write_fields(*this); }

json::Value SegmentsFile::to_json() const { return json::write_fields(*this); }

namespace {

// Every field of the summary's JSON form but the three flags, which end it.
json::Value summary_without_flags(const LocalRecordingSummary& summary) {
  // Shared by to_json and json_head, so a field added here reaches both forms. The flags must stay
  // out: json_head cuts the text exactly where they begin.
  json::Value object = json::Value::object();
  object["id"] = summary.id;
  object["title"] = summary.title;
  object["createdAt"] = summary.created_at;
  object["durationSeconds"] = summary.duration_seconds;
  object["status"] = std::string(to_text(summary.status));
  put_optional(object, "lastClipEndAt", summary.last_clip_end_at);
  put_optional(object, "error", summary.error);
  return object;
}

}  // namespace

json::Value LocalRecordingSummary::to_json() const {
  json::Value object = summary_without_flags(*this);
  // Same keys in the same order as append_summary_flags writes them; otherwise the two routes to a
  // row's text would differ.
  object["hasAudio"] = has_audio;
  object["hasNote"] = has_note;
  object["hasTranscript"] = has_transcript;
  return object;
}

std::string LocalRecordingSummary::json_head() const {
  // The object always holds at least the id, so the head never ends in a bare "{" and the comma
  // that starts the flags is always valid JSON.
  std::string head = json::to_compact(summary_without_flags(*this));
  head.pop_back();  // the closing brace: the flags follow
  return head;
}

// Plain text appending lets a listing refresh the flags without building the JSON again. A head
// ending in "status":"done" with true, false, true becomes
// "status":"done","hasAudio":true,"hasNote":false,"hasTranscript":true}. Nothing needs escaping,
// as the keys are fixed and the values are booleans.
void append_summary_flags(std::string& out, bool has_audio, bool has_note, bool has_transcript) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  out += ",\"hasAudio\":";
  out += flag(has_audio);
  out += ",\"hasNote\":";
  out += flag(has_note);
  out += ",\"hasTranscript\":";
  out += flag(has_transcript);
  out += '}';
}

// All four keys are always present, so the poller need not handle a missing one.
json::Value RecordingStatusReport::to_json() const {
  json::Value object = json::Value::object();
  object["status"] = std::string(to_text(status));
  object["hasTranscript"] = has_transcript;
  object["hasNote"] = has_note;
  object["notesStatus"] = std::string(to_text(notes_status));
  return object;
}

Result<RecordingMeta> parse_recording_meta(std::string_view bytes) { return json::decode<RecordingMeta>(bytes); }

Result<RecordingMeta> read_recording_meta(const std::filesystem::path& folder) {
  auto bytes = read_file(folder / kMetaFile);
  if (!bytes) return fail(fmt::format("read meta: {}", bytes.error().message()));
  // Read and parse failures get different prefixes, so a caller can tell an unreadable file from a
  // malformed one by the text.
  auto meta = parse_recording_meta(*bytes);
  if (!meta) return fail(fmt::format("parse meta: {}", meta.error()));
  return meta;
}

std::string recording_meta_bytes(const RecordingMeta& meta) { return json::to_pretty(meta.to_json()); }

std::string segments_file_bytes(const SegmentsFile& segments) { return json::to_pretty(segments.to_json()); }

Status write_recording_meta(const std::filesystem::path& folder, const RecordingMeta& meta) {
  // Replaces the whole file: an optional field unset in `meta` disappears from disk, and so do
  // unknown keys, which reading has already skipped.
  return write_file_atomic(folder / kMetaFile, recording_meta_bytes(meta));
}

Status write_recording_meta(const Environment& env, const std::filesystem::path& folder, const RecordingMeta& meta) {
  return write_file_atomic(env, folder / kMetaFile, recording_meta_bytes(meta));
}

Result<std::optional<SegmentsFile>> read_segments_file(const std::filesystem::path& folder) {
  auto bytes = read_file(folder / kSegmentsFile);
  if (!bytes) {
    // Only a missing file is a success without a value. Other read errors, such as denied access,
    // stay failures, so an unreadable transcript is not mistaken for one that does not exist.
    if (bytes.error().not_found()) return std::optional<SegmentsFile>();
    return fail(fmt::format("read segments: {}", bytes.error().message()));
  }
  auto segments = json::decode<SegmentsFile>(*bytes);
  if (!segments) return fail(fmt::format("parse segments: {}", segments.error()));
  return std::optional<SegmentsFile>(std::move(*segments));
}

Status write_segments_file(const std::filesystem::path& folder, const SegmentsFile& segments) {
  // Replaces the earlier segments as a whole; nothing is merged with what the file held.
  return write_file_atomic(folder / kSegmentsFile, segments_file_bytes(segments));
}

}  // namespace vorn::storage

namespace vorn::json {

using namespace vorn::storage;

// kStatusNames lives in the unnamed namespace inside vorn::storage and is visible here through the
// using directive above.
ReadStatus Decode<RecordingStatus>::read(Reader& r, RecordingStatus& out) { return read_enum(r, out, kStatusNames); }

ReadStatus Decode<Participant>::read(Reader& r, Participant& out) { return read_fields(r, out); }

ReadStatus Decode<Segment>::read(Reader& r, Segment& out) { return read_fields(r, out); }

ReadStatus Decode<RecordingMeta>::read(Reader& r, RecordingMeta& out) { return read_fields(r, out); }

ReadStatus Decode<SegmentsFile>::read(Reader& r, SegmentsFile& out) { return read_fields(r, out); }

}  // namespace vorn::json
