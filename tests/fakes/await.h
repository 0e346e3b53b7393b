#pragma once
// Running coroutines from a test's thread: start one on the runtime and block until it
// ends (the future rethrows what escaped it), or start one that the test can cancel.
#include <future>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/runtime.h"

namespace vorn::fakes {

template <typename T>
T await(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// A coroutine on its own strand with a cancellation signal the test can fire.
template <typename T>
class Cancellable {
 public:
  Cancellable(Runtime& runtime, asio::awaitable<T> task)
      : strand_(asio::make_strand(runtime.executor())), signal_(std::make_shared<asio::cancellation_signal>()) {
    result_ = asio::co_spawn(strand_, std::move(task), asio::bind_cancellation_slot(signal_->slot(), asio::use_future));
  }
  // Requests terminal cancellation, on the coroutine's strand.
  void cancel() {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }
  std::future<T>& result() { return result_; }
  T get() { return result_.get(); }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::future<T> result_;
};

}  // namespace vorn::fakes
