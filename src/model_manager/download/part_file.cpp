/*
 * Writes one download to a temporary path and gives it its final name only after its digest
 * matched. The calls go in order: create(), take() for each piece, then finish(), with the
 * descriptor, byte count and running hash carried between them. After a failure the caller must
 * stop feeding pieces.
 */
#include "src/model_manager/download/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/model_manager/download/checksum.h"

namespace vorn::model_download {

// Closes the descriptor of an abandoned download but leaves the part file on disk; the next
// create() for that path empties it.
PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status PartFile::failed(std::string message) {
  // The first message is kept, so a later failure cannot hide the cause.
  if (!failure_) failure_ = message;
  return fail(std::move(message));
}

Status PartFile::create() {
  fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return failed(fmt::format("create {}: {}", part_.string(), errno_message(errno)));
  return ok();
}

Status PartFile::take(std::string_view piece) {
  count_ += piece.size();
  // The cap itself still passes: with a cap of 10, a count of 10 is written and 11 fails.
  if (count_ > cap_) {
    ::close(fd_);
    fd_ = -1;
    std::remove(part_.c_str());
    return failed(fmt::format("{} exceeds the {}-byte cap", destination_.string(), cap_));
  }
  hash_.update(piece);
  while (!piece.empty()) {
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;  // a write that accepts nothing fails too
      return failed(fmt::format("write {}: {}", part_.string(), errno_message(err)));
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status PartFile::finish(std::string_view expected_digest) {
  // The member is cleared before the close, so the destructor cannot close the same number again.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(fmt::format("flush {}: {}", part_.string(), errno_message(errno)));
  std::string digest = hash_.finish_hex();
  if (!digests_match(digest, expected_digest)) {
    std::remove(part_.c_str());
    return fail(fmt::format("integrity check failed for {}: expected {}, got {}", destination_.string(),
                            expected_digest, digest));
  }
  if (::rename(part_.c_str(), destination_.c_str()) != 0) {
    return fail(fmt::format("finalize {}: {}", destination_.string(), errno_message(errno)));
  }
  return ok();
}

}  // namespace vorn::model_download
