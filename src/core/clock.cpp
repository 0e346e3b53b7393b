/*
 * Gives coroutines the time and a way to sleep, either from the system's clocks or from a clock
 * that moves only when told to. The manual clock keeps its two times and its pending sleeps in one
 * State under one mutex. A sleep that is not yet due is stored there until advance() reaches its
 * due time, its cancellation slot fires or the clock is destroyed. Whichever takes the entry out
 * of the map under the mutex completes it, so a handler runs once.
 */
#include "src/core/clock.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn {

using boost::system::error_code;

// The remaining time is worked out once, when the coroutine starts; a time already past becomes a
// sleep of zero.
asio::awaitable<void> Clock::sleep_until(SteadyTime t) {
  co_await sleep_for(std::max<Duration>(t - steady_now(), Duration::zero()));
}

Clock::SystemTime SystemClock::now() const { return std::chrono::system_clock::now(); }

WideTime SystemClock::wide_now() const {
  // Read as seconds and nanoseconds: the system clock's own count would overflow first.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The seconds become a WideCount before the multiplication, so the product is formed in that
  // type: 2 s and 5 ns give 2'000'000'005.
  return WideTime(std::chrono::duration<WideCount, std::nano>(WideCount{now.tv_sec} * 1'000'000'000 + now.tv_nsec));
}
Clock::SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct ManualClock::State {
  struct Sleeper {
    SteadyTime due;
    asio::any_io_executor executor;
    // Boxed: the type-erased handler must only ever be moved, and a box makes every
    // holder (the map, the posted function) move-only for certain.
    std::unique_ptr<asio::any_completion_handler<void(error_code)>> handler;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  WideTime system;                       // guarded by mutex
  SteadyTime steady;                     // guarded by mutex
  std::map<uint64_t, Sleeper> sleeping;  // guarded by mutex
  uint64_t next_id = 1;                  // guarded by mutex
  bool closed = false;                   // guarded by mutex

  static void complete(Sleeper sleeper, error_code ec) {
    // Posted, never run inline: the caller may hold locks the resumed coroutine needs.
    asio::post(sleeper.executor, [h = std::move(sleeper.handler), ec]() mutable { std::move (*h)(ec); });
  }

  void cancel(uint64_t id) {
    std::unique_lock lock(mutex);
    auto it = sleeping.find(id);
    // Not an error: advance() or the destructor took the sleeper first and completes it.
    if (it == sleeping.end()) return;
    Sleeper sleeper = std::move(it->second);
    sleeping.erase(it);
    lock.unlock();
    complete(std::move(sleeper), asio::error::operation_aborted);
  }
};

namespace {

template <typename Handler>
std::unique_ptr<asio::any_completion_handler<void(error_code)>> box(Handler&& handler) {
  return std::make_unique<asio::any_completion_handler<void(error_code)>>(std::forward<Handler>(handler));
}

template <typename Token>
auto async_manual_sleep(std::shared_ptr<ManualClock::State> state, Clock::SteadyTime due, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [state, due](auto handler) {
        using State = ManualClock::State;
        // Read before the handler is moved into the box.
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        // The type-erased handler keeps a cancellation state of its own on the caller's
        // slot; our cancel hook goes onto the slot it offers.
        auto boxed = box(std::move(handler));
        auto slot = boxed->get_cancellation_slot();
        std::unique_lock lock(state->mutex);
        // Checked under the lock that also covers the insertion, so an advance() between the
        // reading of the time in sleep_for and this line is not missed: with a due time 5 s ahead
        // and an advance of 10 s in between, the sleep completes here without error.
        if (state->closed || due <= state->steady) {
          error_code ec = state->closed ? error_code(asio::error::operation_aborted) : error_code();
          lock.unlock();
          State::complete(State::Sleeper{due, executor, std::move(boxed)}, ec);
          return;
        }
        uint64_t id = state->next_id++;
        if (slot.is_connected()) {
          // Set before the sleeper is in the map, but with the mutex held: a cancel() from another
          // thread waits for the lock and then finds the id. The weak pointer keeps the hook from
          // prolonging the state's life.
          slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel(id);
          });
        }
        state->sleeping.emplace(id, State::Sleeper{due, executor, std::move(boxed)});
        state->changed.notify_all();
      },
      token);
}

}  // namespace

ManualClock::ManualClock(SystemTime start) : state_(std::make_shared<State>()) {
  state_->system = start;
  // Starting at an hour rather than zero leaves room to subtract up to that much without going
  // below the epoch.
  state_->steady = SteadyTime(std::chrono::hours(1));
}

ManualClock::~ManualClock() {
  std::vector<State::Sleeper> pending;
  {
    std::lock_guard lock(state_->mutex);
    // A sleep that still holds the state and gets the lock later ends as aborted instead of being
    // stored where nothing would wake it.
    state_->closed = true;
    for (auto& [id, sleeper] : state_->sleeping) pending.push_back(std::move(sleeper));
    state_->sleeping.clear();
  }
  for (auto& sleeper : pending) State::complete(std::move(sleeper), asio::error::operation_aborted);
}

Clock::SystemTime ManualClock::now() const {
  const WideCount count = wide_now().time_since_epoch().count();
  using Count = SystemTime::duration::rep;
  // A time outside the range of the narrower count reads as the nearest end of it instead of
  // wrapping round.
  const WideCount clamped = std::clamp<WideCount>(count, WideCount{std::numeric_limits<Count>::min()},
                                                  WideCount{std::numeric_limits<Count>::max()});
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(clamped))));
}

WideTime ManualClock::wide_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

asio::awaitable<void> ManualClock::sleep_for(Duration d) {
  // A negative duration counts as zero, so the sleep completes without any advance().
  SteadyTime due = steady_now() + std::max(d, Duration::zero());
  co_await async_manual_sleep(state_, due, asio::use_awaitable);
}

// Moves both times by the same step, then wakes what came due. Woken coroutines see the final
// time, not their own due time, and a sleep they start counts from there.
void ManualClock::advance(Duration d) {
  std::vector<std::pair<uint64_t, State::Sleeper>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->steady += d;
    state_->system += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    for (auto it = state_->sleeping.begin(); it != state_->sleeping.end();) {
      if (it->second.due <= state_->steady) {
        due.emplace_back(it->first, std::move(it->second));
        it = state_->sleeping.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The map yields ids in the order the sleeps were stored, and the stable sort keeps it for equal
  // due times: sleeps of 3 s, 1 s and 1 s, stored in that order, are posted as second, third,
  // first after an advance of 5 s.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
  for (auto& [id, sleeper] : due) State::complete(std::move(sleeper), {});
}

void ManualClock::set_now(SystemTime t) { set_wide_now(t); }

// Changes the system time alone; sleeps are measured on the steady time, so none wakes.
void ManualClock::set_wide_now(WideTime t) {
  std::lock_guard lock(state_->mutex);
  state_->system = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleeping.size();
}

// Lets another thread's sleeps be stored before the caller advances the clock. True at once when
// enough are pending, false when `limit` passes first; sleeps that completed without being stored
// do not count.
bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->sleeping.size() >= n; });
}

}  // namespace vorn
