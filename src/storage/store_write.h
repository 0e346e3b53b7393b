#pragma once
// The store's one way to write a file: vorn::write_file_atomic (src/core), which gives each
// write a unique temporary sibling ending ".tmp", flushes it, renames it over the target
// and flushes the folder, so a reader (or a crash) never sees half a file and concurrent
// writers of one target never mix their bytes. Readers of the store open only exact target
// names, so they never see a temporary file.
//
// Failures: "write tmp: {}" or "rename: {}"; the target is then unchanged and the temporary
// file removed. The folder must exist. Thread-safe; blocking.
#include <filesystem>
#include <functional>
#include <string_view>

#include "src/core/result.h"

namespace vorn::storage {

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Test hook: runs with the target just before each write of the store. Tests use it to
// change the disk at that moment (a failing write, a file appearing mid-operation). Empty
// removes it. Not for production use.
void set_write_hook_for_tests(std::function<void(const std::filesystem::path& target)> hook);

}  // namespace vorn::storage
