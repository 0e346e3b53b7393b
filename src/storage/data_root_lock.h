#pragma once
// One program per data root. The single-instance signal lives in the runtime folder, so a
// program started from another session (ssh, cron, XDG_RUNTIME_DIR unset) never meets the
// running one there; without more it would recover the running one's live drafts as if
// their program had died. The data root therefore holds a lock of its own: an exclusive
// flock(2) on DATA_ROOT/vorn.lock, which the kernel releases when its holder ends however it
// ends, so a kill leaves no stale lock behind.
#include <filesystem>
#include <string>

#include "src/core/fd.h"
#include "src/core/result.h"

namespace vorn::storage {

// The lock file's name inside the data root.
inline constexpr const char* kDataRootLockFile = "vorn.lock";

// How taking the lock went.
enum class DataRootLockState {
  kHeld,         // this process holds it until the object goes
  kTaken,        // another process holds it: this one must not touch the data root
  kNotAFile,     // a link, a folder, a FIFO, ... stands in its place: refused like kTaken
  kUnavailable,  // no lock could be made (a read-only data root, no permission); logged
};

class DataRootLock {
 public:
  // Creates the data root when it is missing (the lock has to lie somewhere), then takes
  // the lock without waiting. The lock file is opened without following a link and must be
  // a regular file: a link, a folder or anything else in its place is refused (kNotAFile)
  // as kTaken would be, with its own message, since the program cannot tell who else uses
  // the data root. Only a lock that cannot be made at all (kUnavailable) lets it go on.
  static DataRootLock take(const std::filesystem::path& root);

  DataRootLockState state() const { return state_; }
  bool held() const { return state_ == DataRootLockState::kHeld; }
  // Why the lock is not held (empty when it is).
  const std::string& message() const { return message_; }
  // Whether the program must refuse to start.
  bool refused() const { return state_ == DataRootLockState::kTaken || state_ == DataRootLockState::kNotAFile; }

 private:
  static DataRootLock not_a_file(const std::filesystem::path& path, unsigned mode);
  DataRootLock(DataRootLockState state, std::string message, Fd fd = Fd())
      : fd_(std::move(fd)), state_(state), message_(std::move(message)) {}
  Fd fd_;
  DataRootLockState state_;
  std::string message_;
};

}  // namespace vorn::storage
