#include "src/storage/store_write.h"

#include <mutex>

#include "src/core/atomic_write.h"

namespace vorn::storage {
namespace {

std::mutex hook_mutex;
std::function<void(const std::filesystem::path&)> write_hook;  // guarded by hook_mutex

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = write_hook;
  }
  if (hook) hook(target);
  return vorn::write_file_atomic(target, bytes);
}

void set_write_hook_for_tests(std::function<void(const std::filesystem::path& target)> hook) {
  std::lock_guard lock(hook_mutex);
  write_hook = std::move(hook);
}

}  // namespace vorn::storage
