#pragma once
// The model lock: the only source of the model locations, bundles and manifest digests,
// compiled into the program. Nothing at run time changes it (builds with test hooks may
// read a lock file named by VORN_TEST_MODEL_LOCK instead, so tests point at a fake host).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn::model_manager {

// One downloadable bundle of model files.
struct LockedModelBundle {
  std::string folder;              // the bundle's folder on the host, under cdn_base
  std::string prefix;              // its version folder under `folder`
  std::string install_path;        // folder under <root>/models that receives the files
  std::string manifest_sha256;     // pinned digest of the bundle's checksum manifest (64 hex)
  std::vector<std::string> files;  // relative paths the bundle must deliver
};

struct WindowsModelLock {
  uint32_t schema_version = 0;
  std::string cdn_base;  // https address whose path is "/models"
  std::vector<LockedModelBundle> speech;
  std::vector<LockedModelBundle> notes;
};

// Reads a lock document; fails with the strict reader's message. Keys the lock does not
// name ("sources", "llamaRuntime", each bundle's "id") are skipped.
Result<WindowsModelLock> parse_model_lock(std::string_view text);

// The lock of this program, parsed at the first call and shared read-only afterwards
// (any thread; initialised once even when several threads ask at once). A lock that does
// not parse or has another schema is a defect of the build: the first use ends the
// process with "valid embedded Windows model lock" or "supported Windows model lock schema".
const WindowsModelLock& windows_model_lock();

// "{folder}@{prefix}" of each bundle in list order, joined by "+".
std::string bundles_key(const std::vector<LockedModelBundle>& bundles);
// The keys of the lock's "speech" and "notes" lists, rebuilt on every call.
std::string speech_models_key();
std::string notes_models_key();

}  // namespace vorn::model_manager

template <>
struct vorn::json::Decode<vorn::model_manager::LockedModelBundle> {
  static ReadStatus read(Reader& r, vorn::model_manager::LockedModelBundle& b) {
    return r.record("struct LockedModelBundle")
        .required("folder", b.folder)
        .required("prefix", b.prefix)
        .required("installPath", b.install_path)
        .required("manifestSha256", b.manifest_sha256)
        .required("files", b.files)
        .read();
  }
};

template <>
struct vorn::json::Decode<vorn::model_manager::WindowsModelLock> {
  static ReadStatus read(Reader& r, vorn::model_manager::WindowsModelLock& lock) {
    return r.record("struct WindowsModelLock")
        .required("schemaVersion", lock.schema_version)
        .required("cdnBase", lock.cdn_base)
        .required("speech", lock.speech)
        .required("notes", lock.notes)
        .read();
  }
};
