/*
 * Supplies the pinned list of model bundles and the keys that name a set of them. lock_text picks
 * the JSON, parse_model_lock decodes it, and windows_model_lock keeps the one parsed copy that the
 * two key functions read. An unusable lock ends the process, so callers have no error to handle.
 */
#include "src/model_manager/model_lock.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/core/log.h"
#include "src/core/test_hooks.h"

namespace vorn::model_manager {

namespace {

// The bundles as they are published on our model host. Each digest is the SHA-256 of the
// checksum manifest that the host serves for that bundle.
constexpr std::string_view kEmbeddedLock = R"({
  "schemaVersion": 1,
  "cdnBase": "https://models.vorn.app/models",
  "speech": [
    {
      "id": "parakeet",
      "folder": "windows/parakeet-tdt-0.6b-v3",
      "prefix": "v1",
      "installPath": "windows/parakeet-tdt-0.6b-v3/v1",
      "manifestSha256": "ea6f44352cee3ddfc1c6161da4ebf33e99e699e7ad24bacc8484fd2c22e94a6d",
      "files": ["decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"]
    },
    {
      "id": "diarization",
      "folder": "windows/speaker-diarization",
      "prefix": "v1",
      "installPath": "windows/speaker-diarization/v1",
      "manifestSha256": "eb015afa899087511ddb7e578ec113d81897be1cb6bb72d2a5cd392d8048c305",
      "files": [
        "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
        "sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx"
      ]
    }
  ],
  "notes": [
    {
      "id": "gemma",
      "folder": "windows/gemma-3-1b-it-qat-4bit",
      "prefix": "v3",
      "installPath": "llm/gemma-3-1b-it-qat-4bit",
      "manifestSha256": "3fb22a5597fb91ee4f9abbf30ea69d318be150e0fcf3ca1db8ca334b520d2894",
      "files": ["gemma-3-1b-it-qat-Q4_0.gguf"]
    }
  ]
})";

[[noreturn]] void stop_program(std::string_view message) {
  log_line(message);
  std::abort();
}

// The lock text in force: the test hook's file when one is named, else the embedded one.
std::string lock_text() {
  if (auto path = test_hook(kTestModelLock)) {
    std::ifstream in(*path, std::ios::binary);
    // A named file that cannot be opened ends the process; it does not fall back to the embedded
    // lock.
    if (!in) stop_program("valid embedded Windows model lock");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return std::string(kEmbeddedLock);
}

}  // namespace

// Checks the document's shape only. The schema version is tested by windows_model_lock, so a
// direct caller has to look at it itself.
Result<WindowsModelLock> parse_model_lock(std::string_view text) { return json::decode<WindowsModelLock>(text); }

const WindowsModelLock& windows_model_lock() {
  static std::once_flag once;
  static WindowsModelLock lock;
  // call_once makes other threads wait until the lock is filled, so none can see the empty
  // default. The assignment comes after both checks, and a failed check does not return.
  std::call_once(once, [] {
    auto parsed = parse_model_lock(lock_text());
    if (!parsed) stop_program("valid embedded Windows model lock");
    if (parsed->schema_version != 1) stop_program("supported Windows model lock schema");
    lock = std::move(*parsed);
  });
  return lock;
}

// The embedded speech list gives "windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1".
// Order counts, and an empty list gives an empty key. Digests and file lists are not part of it,
// so changing only those leaves the key, and the readiness markers compared with it, as they were.
std::string bundles_key(const std::vector<LockedModelBundle>& bundles) {
  std::string key;
  for (const LockedModelBundle& bundle : bundles) {
    if (!key.empty()) key += '+';
    key += bundle.folder;
    key += '@';
    key += bundle.prefix;
  }
  return key;
}

std::string speech_models_key() { return bundles_key(windows_model_lock().speech); }
std::string notes_models_key() { return bundles_key(windows_model_lock().notes); }

}  // namespace vorn::model_manager
