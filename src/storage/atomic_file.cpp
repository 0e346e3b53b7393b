#include "src/storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "src/core/error.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

std::mutex hook_mutex;
std::function<void(const fs::path&)> hook;  // guarded by hook_mutex

// A name no other writer uses: the process's random seed, a counter and the attempt.
std::string unique_suffix() {
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(::getpid());
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1) + 1;
  return fmt::format("{:08x}{:04x}", static_cast<uint32_t>(seed ^ (n * 0x9e3779b97f4a7c15ULL)),
                     static_cast<uint32_t>(n & 0xffff));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write tmp: {}", errno_message(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(fd) != 0) return fail(fmt::format("write tmp: {}", errno_message(errno)));
  return ok();
}

// Creates the temporary sibling exclusively; retried on the (unlikely) clash of names.
Result<std::pair<int, fs::path>> create_temp(const fs::path& target) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = target;
    temp += "." + unique_suffix() + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{fd, temp};
    if (errno != EEXIST) return fail(fmt::format("write tmp: {}", errno_message(errno)));
  }
  return fail(fmt::format("write tmp: {}", errno_message(EEXIST)));
}

// Makes the rename itself durable. A folder that cannot be flushed does not undo a write
// that has already replaced the target, so its failure is not reported.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  auto created = create_temp(target);
  if (!created) return fail(created.error());
  auto [fd, temp] = *created;
  Status written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = fail(fmt::format("write tmp: {}", errno_message(errno)));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  std::function<void(const fs::path&)> before_rename;
  {
    std::lock_guard lock(hook_mutex);
    before_rename = hook;
  }
  if (before_rename) before_rename(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("rename: {}", errno_message(err)));
  }
  sync_folder(target.parent_path());
  return ok();
}

void set_atomic_write_hook_for_tests(std::function<void(const fs::path& temp)> new_hook) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(new_hook);
}

}  // namespace vorn::storage
