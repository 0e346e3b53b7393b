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
#include <string_view>

#include "src/core/result.h"
#include "src/storage/environment.h"

namespace vorn::storage {

// Through the environment's writer (the one a test may give the store).
Status write_file_atomic(const Environment& env, const std::filesystem::path& target, std::string_view bytes);

// The rule of the program's own folders (check_write_target), then vorn::write_file_atomic,
// for files written where no store environment is at hand.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vorn::storage
