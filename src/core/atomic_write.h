#pragma once
// The write through which every file of the store reaches the disk whole or not at all.
#include <filesystem>
#include <string_view>

#include "src/core/result.h"

namespace vorn {

enum class FileAccess {
  kShared,   // 0644 (less the umask)
  kPrivate,  // 0600: the temporary file is private from its creation on
};

// A fresh temporary sibling for one write: hidden, unique, ending ".tmp"
// (meta.json -> .meta.json.1f3a9c0b5d7e2a64.tmp). Every writer has its own, so writers of
// one target never mix their bytes: the last rename wins with a whole file.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Creates a temporary sibling, writes all bytes, flushes them to the disk, renames it
// over `target` and flushes the folder. Fails with "write tmp: {}" (creating, writing or
// flushing the temporary file) or "rename: {}", the system's message in "{}". After a
// failure the target is unchanged and the temporary file is removed. The folder must
// exist (it is not created).
// Thread-safe; blocking (call from a blocking worker or the UI thread as the caller's rules say).
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         FileAccess access = FileAccess::kShared);

}  // namespace vorn
