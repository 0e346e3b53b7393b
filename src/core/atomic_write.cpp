#include "src/core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/text.h"

namespace vorn {

namespace {

Status write_whole_file(const std::filesystem::path& temp, std::string_view bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::kPrivate ? 0600 : 0644;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("write tmp: {}", errno_message(errno)));
  auto failed = [fd](int err) {
    ::close(fd);
    return fail(fmt::format("write tmp: {}", errno_message(err)));
  };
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
  return target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), random_hex(8));
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  const std::filesystem::path temp = atomic_temp_path(target);
  if (auto written = write_whole_file(temp, bytes, access); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("rename: {}", errno_message(err)));
  }
  sync_folder(target.parent_path());
  return ok();
}

}  // namespace vorn
