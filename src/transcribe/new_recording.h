#pragma once
// Internal to src/transcribe: keeping audio that could not become part of the recording it
// was meant for, as a recording of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "src/storage/intent.h"
#include "src/vault/recording_store.h"

namespace vorn::transcribe {

// The bytes of a clip: still only in memory, or already the file `file` (the append's clip
// file), which then moves to its new place instead of being written a second time.
struct ClipAudio {
  std::span<const uint8_t> bytes;
  std::optional<std::filesystem::path> file;
};

// Makes the clip a "failed" recording with the id of its own start time and `error` as its
// error; its audio becomes a new vault attachment, or "recording.mp3" in its folder when the
// vault cannot take it, in one change with its record (through `intent` when given, else
// through a record of its own). Each failure is one line on standard error ("save failed
// clip dir: {}", "save failed clip: ensure vault: {}; falling back to local dir", "save failed
// clip audio: {}", "save failed clip audio (fallback): {}"); answers whether the clip and its
// record were kept. Takes the clip folder's record lock; the caller holds no record lock.
// Blocking.
// When it fails, `why` (when given) gets the failure's text.
bool save_failed_clip(vault::RecordingStore& store, const std::filesystem::path& hidden_folder, const ClipAudio& clip,
                      const storage::ClipInfo& info, const std::string& error, storage::Intent* intent = nullptr,
                      std::string* why = nullptr);

}  // namespace vorn::transcribe
