#include "src/core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "src/core/error.h"

namespace vorn {

namespace {

// Writers that share a temporary name must not write into it at the same time, or the
// file renamed into place could hold a mix of both. Striped locks keyed by that name
// bound the memory whatever the number of files.
constexpr std::size_t kLockStripes = 64;

std::mutex& lock_for(const std::filesystem::path& temp) {
  static std::array<std::mutex, kLockStripes> stripes;
  return stripes[std::hash<std::string>{}(temp.lexically_normal().string()) % kLockStripes];
}

Status write_whole_file(const std::filesystem::path& temp, std::string_view bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::kPrivate ? 0600 : 0644;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("write tmp: {}", errno_message(errno)));
  auto failed = [fd](int err) {
    ::close(fd);
    return fail(fmt::format("write tmp: {}", errno_message(err)));
  };
  // A leftover temporary file keeps its old mode; a private one must not stay readable.
  if (access == FileAccess::kPrivate && ::fchmod(fd, 0600) != 0) return failed(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) return fail(fmt::format("write tmp: {}", errno_message(errno)));
  return ok();
}

// Makes the rename itself durable. The new file is already in place, so a failure here
// changes nothing the caller could act on and is not reported.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  std::filesystem::path name = target.filename();
  std::string stem = name.has_extension() ? name.stem().string() : name.string();
  return target.parent_path() / (stem + ".tmp");
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  const std::filesystem::path temp = atomic_temp_path(target);
  std::lock_guard guard(lock_for(temp));
  if (auto written = write_whole_file(temp, bytes, access); !written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(fmt::format("rename: {}", errno_message(errno)));
  sync_folder(target.parent_path());
  return ok();
}

}  // namespace vorn
