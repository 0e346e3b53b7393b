#pragma once
// Waiting in a test for something that another thread makes true.
//
// eventually(done) looks at `done` until it holds, with short pauses, and answers whether
// it did. The bound only ends a test that would otherwise hang for good: it is long enough
// that no machine, however loaded or slowed by the sanitizers, reaches it while the awaited
// thing is on its way, so no outcome depends on it. A test that must show that something
// has NOT happened waits for an event that orders the two instead of a guessed time.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace vorn::testing_tools {

inline constexpr std::chrono::seconds kEventuallyBound{300};

template <typename Done>
bool eventually(Done done, std::chrono::steady_clock::duration bound = kEventuallyBound) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::steady_clock::duration pause = 100us;
  for (;; pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 10ms)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
  }
}

// running_at_next_wait(task, at_wait): whether `task` has not ended once the code under test
// is at its next wait (`at_wait` holds: its sleep registered on the injected clock, or an
// event it signals). A task that something wrongly ended never reaches that wait, so the
// answer is false however slowly a loaded machine runs it to its end, where a look
// "within 50 ms" passes while the fault is still on its way.
template <typename T, typename AtWait>
bool running_at_next_wait(std::future<T>& task, AtWait at_wait) {
  auto ended = [&] { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  return eventually([&] { return at_wait() || ended(); }) && !ended();
}

}  // namespace vorn::testing_tools
