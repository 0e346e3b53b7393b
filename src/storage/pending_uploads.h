#pragma once
// Recordings kept for upload to the cloud service: DATA_ROOT/pending-uploads/PID.mp3 and
// PID.json per recording, PID being pending_id_from_timestamp(createdAt), and the five page
// commands over them.
//
// The commands are blocking and keep no state; each file is replaced whole through the
// atomic write. Every `createdAt` is turned into a PID and checked ("invalid pending audio
// id: {}") before any path is built, also the ones read back from stored files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/core/json.h"
#include "src/core/result.h"
#include "src/host/facilities.h"
#include "src/storage/environment.h"

namespace vorn::storage {

struct PendingUploadMeta {
  std::string created_at;  // RFC 3339 text; the key of the entry
  std::optional<std::string> start_at;
  std::string end_at;
  uint64_t duration_seconds = 0;
  std::optional<uint64_t> meeting_id;

  // Keys in field order; absent optional fields left out.
  json::Value to_json() const;
  bool operator==(const PendingUploadMeta&) const = default;
};

// The combined audio may be at most this large (inclusive).
inline constexpr uint64_t kCombinedAudioLimit = 1'073'741'824;

// DATA_ROOT/pending-uploads/PID.mp3 and PID.json, after checking the PID.
Result<std::filesystem::path> pending_audio_path(const std::filesystem::path& root, std::string_view created_at);
Result<std::filesystem::path> pending_meta_path(const std::filesystem::path& root, std::string_view created_at);
// Removes the file; already gone is fine; else "discard pending file: {}".
Status remove_pending_file(const std::filesystem::path& path);

// `buffer_pending_audio`: writes PID.mp3 (the bytes unchanged), then PID.json (pretty
// JSON); replies the PID. "create pending-uploads dir: {}", the atomic write's texts.
Result<std::string> buffer_pending_audio(const Environment& env, std::span<const uint8_t> audio,
                                         const PendingUploadMeta& meta);

// `list_pending_uploads`: every readable PID.json whose audio (found through its own
// createdAt) is a regular file, ascending by createdAt text, stable. Unreadable or
// unparsable files are skipped. "read pending-uploads dir: {}", or an entry's bare message.
Result<std::vector<PendingUploadMeta>> list_pending_uploads(const Environment& env);

// `combine_pending_audio`: the audio files of the keys, in order (duplicates again), joined
// byte for byte. The sizes are judged from the files' metadata before any byte is read:
// "combined pending audio exceeds 1073741824 bytes"; "read pending audio: {}".
Result<std::vector<uint8_t>> combine_pending_audio(const Environment& env,
                                                   std::span<const std::string> created_at_keys);

// `discard_pending_audio`: removes PID.mp3, then PID.json; entries already gone are fine.
Status discard_pending_audio(const Environment& env, std::string_view created_at);

// `reveal_pending_upload`: shows PID.mp3 in the file manager when it is a regular file, else
// opens the pending-uploads folder (created when missing: "create pending-uploads dir: {}").
// An opener failure is returned as its own text.
Status reveal_pending_upload(const Environment& env, host::Opener& opener, std::string_view created_at);

}  // namespace vorn::storage

namespace vorn::json {
// Reads the command argument and the stored file alike: any key order, unknown keys
// skipped, null for the optional keys, the five values as an array too.
template <>
struct Decode<storage::PendingUploadMeta> {
  static ReadStatus read(Reader& r, storage::PendingUploadMeta& out);
};
}  // namespace vorn::json
