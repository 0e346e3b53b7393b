#pragma once
// Readiness of the local models: the two markers that a finished download leaves (the
// speech models' <root>/models/manifest.json and the notes model's `.complete`), the
// checks that read them, and the page's `local_model_status`.
//
// Nothing caches readiness: every check reads the marker files again, without a lock; a
// check that runs while a download writes or removes a marker sees the old or the new
// state. The checks never fail: a missing, unreadable or malformed marker is "not ready".
// Any thread; blocking file reads (small files).
#include <filesystem>
#include <optional>
#include <string>

#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn::model_manager {

// The speech readiness marker, <root>/models/manifest.json.
struct ModelManifest {
  std::string version;        // the speech key at the time of the download
  std::string downloaded_at;  // "unix:{seconds}"
};

// The reply of `local_model_status`.
struct LocalModelStatus {
  std::string state;                   // "ready" or "not_downloaded" (speech models only)
  std::optional<std::string> version;  // only when ready
  bool llm_ready = false;
};

std::filesystem::path models_dir(const std::filesystem::path& root);
std::filesystem::path models_manifest_path(const std::filesystem::path& root);
// <root>/models/llm/gemma-3-1b-it-qat-4bit: the notes bundle's install folder.
std::filesystem::path llm_install_dir(const std::filesystem::path& root);

// Absent when the file is missing, unreadable, not JSON, lacks a key or repeats one.
std::optional<ModelManifest> read_models_manifest(const std::filesystem::path& root);
// Writes the marker for the current speech key. Fails with "create models dir: {}" or the
// atomic write's texts.
Status write_models_manifest(const std::filesystem::path& root, const std::string& downloaded_at);

bool stt_ready(const std::filesystem::path& root);
bool llm_ready(const std::filesystem::path& root);

// Both model sets are ready for the data root; false when the root could not be found.
// The notes check runs only when the speech check passed.
bool local_models_ready(const Result<std::filesystem::path>& root);
// The status record, or the data root's error text.
Result<LocalModelStatus> local_model_status(const Result<std::filesystem::path>& root);

// {"state", "version" (only when present), "llmReady"}.
json::Value to_json(const LocalModelStatus& status);

}  // namespace vorn::model_manager

template <>
struct vorn::json::Decode<vorn::model_manager::ModelManifest> {
  static ReadStatus read(Reader& r, vorn::model_manager::ModelManifest& m) {
    return r.record("struct ModelManifest")
        .required("version", m.version)
        .required("downloadedAt", m.downloaded_at)
        .read();
  }
};
