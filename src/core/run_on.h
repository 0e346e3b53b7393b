#pragma once
// Awaits a coroutine that runs on another strand, passing the caller's cancellation on.
//
// Use it instead of `co_await co_spawn(strand, work, use_awaitable)`. Asio (1.81) passes a
// cancellation to a coroutine spawned on another executor by posting a raw pointer to the
// child's signal over there; when the child ends before that post runs, the signal is gone
// and the emit writes into freed memory (a task aborted while its request finishes crashed
// this way). Here the signal is owned jointly by the child and every forwarded cancellation,
// and a cancellation that arrives after the child's end does nothing.
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn {

namespace detail {

// Used on the child's strand only.
struct CancelRelay {
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

template <typename T>
boost::asio::awaitable<T> mark_end(std::shared_ptr<CancelRelay> relay, boost::asio::awaitable<T> work) {
  struct MarkEnd {
    CancelRelay& relay;
    ~MarkEnd() { relay.ended = true; }
  } mark{*relay};
  co_return co_await std::move(work);
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::strand<boost::asio::any_io_executor> strand,
                                 boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto relay = std::make_shared<detail::CancelRelay>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([relay, strand](asio::cancellation_type type) {
      // On the child's strand the spawn's own hand-over of the signal runs at once.
      asio::post(strand, [relay, type] {
        if (!relay->ended) relay->signal.emit(type);
      });
    });
  }
  auto child = detail::mark_end(relay, std::move(work));
  auto token = asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(strand, std::move(child), token);
}

}  // namespace vorn
