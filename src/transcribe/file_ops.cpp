#include "src/transcribe/file_ops.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::transcribe::detail {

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
