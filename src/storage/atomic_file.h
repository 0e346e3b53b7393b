#pragma once
// The atomic write of every file of the store (records, Markdown, text, attachments,
// pending uploads).
//
// Each write goes to a temporary sibling of its own, "<target name>.<unique>.tmp", created
// exclusively, so writers of the same target (or of targets that share a stem, such as a
// pending upload's PID.mp3 and PID.json) never write into one another's temporary file,
// also across processes. The bytes are flushed to the disk, the temporary file is renamed
// over the target, and the folder is flushed, so after a crash the target holds either
// its old or its new content, never a part. A reader that opens only exact target names
// (every reader of the store) never sees a temporary file.
//
// Failures: "write tmp: {}" (creating, writing or flushing the temporary file) or
// "rename: {}", with the system's message. The target is then unchanged and the temporary
// file removed (best effort). The folder must exist; it is not created.
// Thread-safe; blocking.
#include <filesystem>
#include <functional>
#include <string_view>

#include "src/core/result.h"

namespace vorn::storage {

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Test hook: runs after the temporary file is complete and flushed, just before the
// rename, with the temporary path. Tests use it to look at the disk mid-write or to make
// the rename fail. Pass an empty function to remove it. Not for production use.
void set_atomic_write_hook_for_tests(std::function<void(const std::filesystem::path& temp)> hook);

}  // namespace vorn::storage
