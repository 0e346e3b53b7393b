#pragma once
// Internal to src/transcribe: keeping a clip whose append failed as a recording of its own.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "src/vault/recording_store.h"

namespace vorn::transcribe {

// Makes the clip a "failed" recording with the id of its own start time and `error` as its
// error; its audio goes to a new vault attachment, or to "recording.mp3" in its folder when
// the vault cannot take it. Never fails: each failure is one line on standard error
// ("save failed clip dir: {}", "save failed clip: ensure vault: {}; falling back to local
// dir", "save failed clip audio: {}", "save failed clip audio (fallback): {}"). Blocking.
void save_failed_clip(const vault::RecordingStore& store, const std::filesystem::path& hidden_folder,
                      std::span<const uint8_t> clip, const std::string& title, const std::string& created_at,
                      uint64_t duration_seconds, const std::string& error);

}  // namespace vorn::transcribe
