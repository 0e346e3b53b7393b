/*
 * Offers two routes for writing a file: one hands the bytes straight to the environment's writer,
 * the other first lets check_write_target refuse the target.
 */
#include "src/storage/store_write.h"

#include "src/core/atomic_write.h"
#include "src/storage/own_folders.h"

namespace vorn::storage {

Status write_file_atomic(const Environment& env, const std::filesystem::path& target, std::string_view bytes) {
  return env.write_file(target, bytes);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (auto checked = check_write_target(target); !checked) return checked;
  return vorn::write_file_atomic(target, bytes);
}

}  // namespace vorn::storage
