#include "src/transcribe/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/core/atomic_write.h"
#include "src/core/error.h"

namespace vorn::transcribe::detail {

Status write_plain(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_message(errno));
  if (int err = write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}); err != 0) {
    ::close(fd);
    return fail(errno_message(err));
  }
  if (::close(fd) != 0) return fail(errno_message(errno));
  return ok();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

boost::asio::awaitable<AppendGuard> acquire(std::shared_ptr<storage::AsyncMutex> mutex) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&mutex](auto handler) {
        // The mutex calls back on the thread that hands it over; the waiter resumes on its
        // own executor.
        mutex->lock([handler = std::move(handler)]() mutable { boost::asio::post(std::move(handler)); });
      },
      boost::asio::use_awaitable);
  co_return AppendGuard(std::move(mutex));
}

}  // namespace vorn::transcribe::detail
