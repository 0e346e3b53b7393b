#include "src/storage/records.h"

#include <array>

#include <fmt/format.h>

#include "src/storage/files.h"
#include "src/storage/store_write.h"

namespace vorn::storage {
namespace {

constexpr std::array<std::string_view, 4> kStatusNames = {"recording", "transcribing", "done", "failed"};
constexpr std::array<std::string_view, 3> kNotesStatusNames = {"pending", "ready", "failed"};

void put_optional(json::Value& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

std::string_view to_text(RecordingStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::string_view to_text(NotesStatus status) { return kNotesStatusNames[static_cast<std::size_t>(status)]; }

json::Value Participant::to_json() const {
  json::Value object = json::Value::object();
  object["id"] = id;
  object["label"] = label;
  return object;
}

json::Value Segment::to_json() const {
  json::Value object = json::Value::object();
  object["speaker"] = speaker;
  object["text"] = text;
  object["start"] = start;
  object["end"] = end;
  return object;
}

json::Value RecordingMeta::to_json() const {
  json::Value object = json::Value::object();
  object["id"] = id;
  object["title"] = title;
  object["createdAt"] = created_at;
  object["durationSeconds"] = duration_seconds;
  object["status"] = std::string(to_text(status));
  put_optional(object, "language", language);
  object["participants"] = to_json_array(participants);
  put_optional(object, "modelVersion", model_version);
  put_optional(object, "error", error);
  put_optional(object, "notesError", notes_error);
  put_optional(object, "lastClipEndAt", last_clip_end_at);
  put_optional(object, "audioFile", audio_file);
  put_optional(object, "notesWritten", notes_written);
  object["titleIsDefault"] = title_is_default;
  return object;
}

json::Value SegmentsFile::to_json() const {
  json::Value object = json::Value::object();
  put_optional(object, "language", language);
  object["participants"] = to_json_array(participants);
  object["segments"] = to_json_array(segments);
  return object;
}

namespace {

// Every field of the summary's JSON form but the three flags, which end it.
json::Value summary_without_flags(const LocalRecordingSummary& summary) {
  json::Value object = json::Value::object();
  object["id"] = summary.id;
  object["title"] = summary.title;
  object["createdAt"] = summary.created_at;
  object["durationSeconds"] = summary.duration_seconds;
  object["status"] = std::string(to_text(summary.status));
  put_optional(object, "lastClipEndAt", summary.last_clip_end_at);
  return object;
}

}  // namespace

json::Value LocalRecordingSummary::to_json() const {
  json::Value object = summary_without_flags(*this);
  object["hasAudio"] = has_audio;
  object["hasNote"] = has_note;
  object["hasTranscript"] = has_transcript;
  return object;
}

std::string LocalRecordingSummary::json_head() const {
  std::string head = json::to_compact(summary_without_flags(*this));
  head.pop_back();  // the closing brace: the flags follow
  return head;
}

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
  auto meta = parse_recording_meta(*bytes);
  if (!meta) return fail(fmt::format("parse meta: {}", meta.error()));
  return meta;
}

std::string recording_meta_bytes(const RecordingMeta& meta) { return json::to_pretty(meta.to_json()); }

std::string segments_file_bytes(const SegmentsFile& segments) { return json::to_pretty(segments.to_json()); }

Status write_recording_meta(const std::filesystem::path& folder, const RecordingMeta& meta) {
  return write_file_atomic(folder / kMetaFile, recording_meta_bytes(meta));
}

Status write_recording_meta(const Environment& env, const std::filesystem::path& folder, const RecordingMeta& meta) {
  return write_file_atomic(env, folder / kMetaFile, recording_meta_bytes(meta));
}

Result<std::optional<SegmentsFile>> read_segments_file(const std::filesystem::path& folder) {
  auto bytes = read_file(folder / kSegmentsFile);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<SegmentsFile>();
    return fail(fmt::format("read segments: {}", bytes.error().message()));
  }
  auto segments = json::decode<SegmentsFile>(*bytes);
  if (!segments) return fail(fmt::format("parse segments: {}", segments.error()));
  return std::optional<SegmentsFile>(std::move(*segments));
}

Status write_segments_file(const std::filesystem::path& folder, const SegmentsFile& segments) {
  return write_file_atomic(folder / kSegmentsFile, segments_file_bytes(segments));
}

}  // namespace vorn::storage

namespace vorn::json {

using namespace vorn::storage;

ReadStatus Decode<RecordingStatus>::read(Reader& r, RecordingStatus& out) {
  std::size_t index = 0;
  auto read = r.variant(index, kStatusNames);
  if (read) out = static_cast<RecordingStatus>(index);
  return read;
}

ReadStatus Decode<Participant>::read(Reader& r, Participant& out) {
  return r.record("struct Participant").required("id", out.id).required("label", out.label).read();
}

ReadStatus Decode<Segment>::read(Reader& r, Segment& out) {
  return r.record("struct Segment")
      .required("speaker", out.speaker)
      .required("text", out.text)
      .required("start", out.start)
      .required("end", out.end)
      .read();
}

ReadStatus Decode<RecordingMeta>::read(Reader& r, RecordingMeta& out) {
  return r.record("struct RecordingMeta")
      .required("id", out.id)
      .required("title", out.title)
      .required("createdAt", out.created_at)
      .required("durationSeconds", out.duration_seconds)
      .required("status", out.status)
      .optional("language", out.language)
      .defaulted("participants", out.participants)
      .optional("modelVersion", out.model_version)
      .optional("error", out.error)
      .optional("notesError", out.notes_error)
      .optional("lastClipEndAt", out.last_clip_end_at)
      .optional("audioFile", out.audio_file)
      .optional("notesWritten", out.notes_written)
      .defaulted("titleIsDefault", out.title_is_default)
      .read();
}

ReadStatus Decode<SegmentsFile>::read(Reader& r, SegmentsFile& out) {
  return r.record("struct SegmentsFile")
      .optional("language", out.language)
      .defaulted("participants", out.participants)
      .defaulted("segments", out.segments)
      .read();
}

}  // namespace vorn::json
