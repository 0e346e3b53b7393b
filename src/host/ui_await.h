#pragma once
// Awaiting work on the user-interface thread from a task of the runtime.
//
//   Status shown = co_await host::on_ui(app, [&] { return open_settings_window(app); });
//
// The function runs once on the UI thread (queued behind the closures posted before it;
// at once when the awaiting coroutine itself runs there), and the coroutine resumes on its
// own executor with the function's result. The coroutine holds no lock while it waits,
// so UI-thread code never waits on a task that waits on the UI thread. Closures queued by
// one task run in the order posted, which serialises openers without a lock of their own.
//
// Include only in .cpp files (it pulls in Asio).
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/host/app.h"

namespace vorn::host {

namespace detail {
struct UiUnit {};
}  // namespace detail

template <typename F>
auto on_ui(App& app, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, detail::UiUnit, R>;
  auto initiate = [&app, &fn](auto handler) {
    // std::function wants a copyable closure; the handler is move-only.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    app.run_on_ui([shared, fn = std::move(fn)]() mutable {
      Stored result = [&] {
        if constexpr (std::is_void_v<R>) {
          fn();
          return detail::UiUnit{};
        } else {
          return fn();
        }
      }();
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
    });
  };
  Stored out =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Stored)>(initiate, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(out);
}

}  // namespace vorn::host
