#include "src/storage/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "src/core/error.h"

namespace vorn::storage {

namespace fs = std::filesystem;

DataRootLock DataRootLock::take(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path path = root / kDataRootLockFile;
  // Non-blocking open: a FIFO put in its place must not hold the start up.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP)
      return DataRootLock(
          DataRootLockState::kTaken,
          fmt::format("the data root's lock {} is a link; the program does not follow it", path.string()));
    return DataRootLock(DataRootLockState::kUnavailable,
                        fmt::format("data root lock {}: {}", path.string(), errno_message(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return DataRootLock(DataRootLockState::kTaken,
                        fmt::format("the data root's lock {} is not a regular file", path.string()));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK)
      return DataRootLock(DataRootLockState::kTaken,
                          fmt::format("another vorn is running on the data root {} and this start cannot reach it "
                                      "(it was started in another session); this one ends",
                                      root.string()));
    return DataRootLock(DataRootLockState::kUnavailable,
                        fmt::format("data root lock {}: {}", path.string(), errno_message(err)));
  }
  return DataRootLock(DataRootLockState::kHeld, "", std::move(fd));
}

}  // namespace vorn::storage
