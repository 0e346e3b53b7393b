#pragma once
// Time for everything that tests must control: wall time, steady time and coroutine sleeps.
//
//   co_await clock.sleep_for(1s);                       // throws on cancellation
//   bool done = co_await within(clock, 60s, work());    // see timeout.h
//
// A sleep is cancellable through Asio's per-operation cancellation (for example as the
// losing side of `||` from awaitable_operators): it then ends with a
// boost::system::system_error of asio::error::operation_aborted, like a steady timer.
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "src/core/time.h"

namespace vorn {

namespace asio = boost::asio;

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Wall time (RFC 3339 texts, unix seconds). The system clock's type ends in April 2262 (and
  // begins in 1677): a wall clock beyond those years wraps around in it.
  virtual SystemTime now() const = 0;
  // The same wall time in a type that holds every year an RFC 3339 text can write: what a
  // time that is written down or kept is taken from.
  virtual WideTime wide_now() const { return now(); }
  // Monotonic time (intervals, deadlines).
  virtual SteadyTime steady_now() const = 0;
  // Completes `d` of steady time from now on the calling coroutine's executor.
  virtual asio::awaitable<void> sleep_for(Duration d) = 0;
  // Completes when steady time reaches `t` (at once when it has).
  asio::awaitable<void> sleep_until(SteadyTime t);
};

// Real time: the system clocks and Asio steady timers.
class SystemClock final : public Clock {
 public:
  SystemTime now() const override;
  WideTime wide_now() const override;
  SteadyTime steady_now() const override;
  asio::awaitable<void> sleep_for(Duration d) override;
};

// Time that only moves when a test says so. Sleeps complete in advance(), in order of
// their due time; their coroutines resume on their own executors (posted, never inline).
// Destroying the clock ends every pending sleep with operation_aborted.
// Thread-safe: any thread may advance while coroutines on other threads sleep.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Wall time outside the system clock's years comes out clamped to its first or last instant.
  SystemTime now() const override;
  WideTime wide_now() const override;
  SteadyTime steady_now() const override;
  asio::awaitable<void> sleep_for(Duration d) override;

  // Moves both clocks forward by `d` and completes the sleeps that fall due.
  void advance(Duration d);
  // Sets wall time only (steady time never goes back).
  void set_now(SystemTime t);
  // The same for any year (a wall clock set to 2300 or 1960).
  void set_wide_now(WideTime t);
  // Number of sleeps waiting now.
  std::size_t sleepers() const;
  // Blocks the calling (test) thread until at least `n` sleeps wait, or `limit` of real
  // time passes; false on the limit. The default only ends a hung test: no machine, however
  // loaded or slowed by the sanitizers, reaches it while the sleep is on its way.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::minutes(5)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn
