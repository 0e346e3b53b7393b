#include "src/net/loopback_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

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

asio::awaitable<bool> accept_one(LoopbackListener& listener, std::atomic<bool>& started) {
  started = true;
  auto connection = co_await listener.accept();
  co_return connection.has_value();
}

asio::awaitable<pid_t> worker_thread() { co_return ::gettid(); }

// Whether thread `tid` of this process sleeps in the kernel's wait for events (the file names
// the call only of a thread that is blocked in it).
bool waits_for_events(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  in >> call;
#if defined(__x86_64__)
  return call == 232 || call == 281;  // epoll_wait, epoll_pwait
#elif defined(__aarch64__)
  return call == 22;  // epoll_pwait
#else
  return call >= 0;
#endif
}

// Whether no timer of this process is due within the next 200 s. The event loop keeps its
// timers in one timerfd, which it sets to its earliest timer, or 5 minutes ahead when it has
// none.
bool no_timer_due() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[timerfd]") continue;
    std::ifstream in("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(in, line);) {
      long seconds = 0, nanoseconds = 0;
      if (std::sscanf(line.c_str(), "it_value: (%ld, %ld)", &seconds, &nanoseconds) != 2) continue;
      if ((seconds != 0 || nanoseconds != 0) && seconds < 200) return false;
    }
  }
  return true;
}

TEST(LoopbackListener, AcceptHonoursCancellation) {
  Runtime runtime{Runtime::Options{.workers = 1, .blocking_threads = 1}};
  const pid_t worker = fakes::await(runtime, worker_thread());
  auto listener = LoopbackListener::bind(runtime.executor());
  ASSERT_TRUE(listener);
  std::atomic<bool> started = false;
  fakes::Cancellable<bool> waiting(runtime, accept_one(*listener, started));
  // The task is at its next wait once the runtime's one worker sleeps after the task's start
  // with no handler ready and no timer due: only a connection or the cancellation can end
  // the accept then, and one that ended without them (an error, a wrong wake-up, a time-out)
  // has ended by that time.
  EXPECT_TRUE(testing_tools::running_at_next_wait(waiting.result(), [&] {
    return started && waits_for_events(worker) && no_timer_due();
  })) << "the accept ended before a connection or the cancellation";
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
