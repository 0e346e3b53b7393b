#include "src/net/loopback_listener.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/this_coro.hpp>

#include "src/core/runtime.h"
#include "tests/fakes/await.h"
#include "tests/fakes/raw_client.h"
#include "tests/support/eventually.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackListener, ServesOneConnectionAndClosesItsPort) {
  Runtime runtime{Runtime::Options{.workers = 2, .blocking_threads = 1}};
  auto listener = LoopbackListener::bind(runtime.executor());
  ASSERT_TRUE(listener) << listener.error();
  auto port = listener->port();
  ASSERT_TRUE(port) << port.error();
  ASSERT_NE(*port, 0);

  std::thread browser([p = *port] {
    auto connection = fakes::RawConnection::open(p);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->send("ping"));
    auto answer = connection->read_to_end();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "pong");
  });
  auto served = fakes::await(runtime, [&]() -> asio::awaitable<std::string> {
    auto connection = co_await listener->accept();
    if (!connection) co_return connection.error();
    char buffer[16];
    auto read = co_await connection->read_some(buffer);
    if (!read) co_return read.error();
    std::string got(buffer, *read);
    if (auto written = co_await connection->write_all("pong"); !written) co_return written.error();
    if (auto shut = connection->shutdown_send(); !shut) co_return shut.error();
    co_return got;
  }());
  browser.join();
  EXPECT_EQ(served, "ping");

  listener->close();
  EXPECT_FALSE(fakes::port_accepts(*port));
}

asio::awaitable<bool> accept_one(LoopbackListener& listener) {
  auto connection = co_await listener.accept();
  co_return connection.has_value();
}

TEST(LoopbackListener, AcceptHonoursCancellation) {
  Runtime runtime{Runtime::Options{.workers = 2, .blocking_threads = 1}};
  auto listener = LoopbackListener::bind(runtime.executor());
  ASSERT_TRUE(listener);
  fakes::Cancellable<bool> waiting(runtime, accept_one(*listener));
  EXPECT_EQ(waiting.result().wait_for(20ms), std::future_status::timeout);
  waiting.cancel();
  ASSERT_EQ(waiting.result().wait_for(testing_tools::kEventuallyBound), std::future_status::ready);
  try {
    EXPECT_FALSE(waiting.get());
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace vorn::net
