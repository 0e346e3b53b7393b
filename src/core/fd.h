#pragma once
// A file descriptor closed with its owner. Move-only; -1 holds nothing.
//
//   Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (file.get() < 0) return errno;
//
// A failure of the final close(2) is not reported: where it matters (a write's data), close
// the descriptor yourself with close() and look at its result.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorn {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor now: 0, or the errno of close(2). Holds nothing afterwards.
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(release());
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace vorn
