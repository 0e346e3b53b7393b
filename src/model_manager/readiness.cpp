/*
 * Decides whether local models count as installed by comparing marker files with the keys of the
 * current lock. The speech marker is JSON holding the key, the notes marker is plain text holding
 * it. The model files themselves are not looked at, so a marker must be written only after its
 * download succeeded. A changed lock key makes old markers stale without deleting them.
 */
#include "src/model_manager/readiness.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/error.h"
#include "src/core/text.h"
#include "src/model_manager/model_lock.h"

namespace vorn::model_manager {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string, not an absent one; the callers' own checks then deal with
// it.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The result is a view into the argument, which must outlive it. For "  ab\n" first is 2 and last
// is 3, so two characters remain; text of white space alone gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

fs::path models_dir(const fs::path& root) { return root / "models"; }
fs::path models_manifest_path(const fs::path& root) { return models_dir(root) / "manifest.json"; }
// Has to agree with the installPath of the lock's notes bundle, which is where the download puts
// the files; change both together.
fs::path llm_install_dir(const fs::path& root) { return models_dir(root) / "llm" / "gemma-3-1b-it-qat-4bit"; }

std::optional<ModelManifest> read_models_manifest(const fs::path& root) {
  auto text = read_file(models_manifest_path(root));
  if (!text) return std::nullopt;
  auto manifest = json::decode<ModelManifest>(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Records the key of the lock in force now, not of what was fetched, and stt_ready turns true on
// it.
Status write_models_manifest(const fs::path& root, const std::string& downloaded_at) {
  std::error_code error;
  fs::create_directories(models_dir(root), error);
  if (error) return fail(fmt::format("create models dir: {}", error_message(error)));
  json::Value record = json::Value::object();
  record["version"] = speech_models_key();
  record["downloadedAt"] = downloaded_at;
  return write_file_atomic(models_manifest_path(root), json::to_pretty(record));
}

bool stt_ready(const fs::path& root) {
  auto manifest = read_models_manifest(root);
  return manifest && manifest->version == speech_models_key();
}

bool llm_ready(const fs::path& root) {
  auto text = read_file(llm_install_dir(root) / ".complete");
  if (!text || !is_valid_utf8(*text)) return false;
  // Trimming lets a marker that ends in a line break still match.
  return trim(*text) == notes_models_key();
}

bool local_models_ready(const Result<fs::path>& root) {
  if (!root) return false;
  return stt_ready(*root) && llm_ready(*root);
}

// The state follows the speech models alone; the notes result is reported beside it, so
// "not_downloaded" can come with llm_ready true.
Result<LocalModelStatus> local_model_status(const Result<fs::path>& root) {
  if (!root) return fail(root.error());
  LocalModelStatus status;
  status.llm_ready = llm_ready(*root);
  if (stt_ready(*root)) {
    status.state = "ready";
    // The marker may have gone between the two reads; the key it had to hold stands in.
    auto manifest = read_models_manifest(*root);
    status.version = manifest ? manifest->version : speech_models_key();
  } else {
    status.state = "not_downloaded";
  }
  return status;
}

json::Value to_json(const LocalModelStatus& status) {
  json::Value out = json::Value::object();
  out["state"] = status.state;
  // The key is left out, not set to null, when there is no version.
  if (status.version) out["version"] = *status.version;
  out["llmReady"] = status.llm_ready;
  return out;
}

}  // namespace vorn::model_manager
