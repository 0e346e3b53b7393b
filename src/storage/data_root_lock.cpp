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

DataRootLock DataRootLock::not_a_file(const fs::path& path, unsigned mode) {
  const char* kind = S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a FIFO"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : "something else";
  return DataRootLock(
      DataRootLockState::kNotAFile,
      fmt::format("the data root's lock {} is {}, not a regular file; this start ends", path.string(), kind));
}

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
          DataRootLockState::kNotAFile,
          fmt::format("the data root's lock {} is a link; the program does not follow it", path.string()));
    // Something that is there but cannot be opened as the lock (a folder: EISDIR, a socket:
    // ENXIO) is refused like a FIFO; only a lock that cannot be made at all (a read-only
    // data root, no permission) lets the program go on without it.
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) return not_a_file(path, there.st_mode);
    return DataRootLock(DataRootLockState::kUnavailable,
                        fmt::format("data root lock {}: {}", path.string(), errno_message(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_a_file(path, st.st_mode);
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
