#pragma once
// The program's log lines while a test looks at them: from construction to destruction,
// so a failed assertion in between never leaves the capture installed for the next test.
// A line being handed over as the capture goes still lands in its own state, which the
// observer keeps alive.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/log.h"
#include "tests/support/eventually.h"

namespace vorn::testing_tools {

class LogCapture {
 public:
  LogCapture() {
    set_log_observer([state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    });
  }
  ~LogCapture() { set_log_observer({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  std::size_t count(std::string_view line) const {
    auto all = lines();
    return std::size_t(std::count(all.begin(), all.end(), line));
  }
  // Waits until `line` was logged `times` times.
  bool wait_for(std::string_view line, std::size_t times = 1) const {
    return eventually([&] { return count(line) >= times; });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorn::testing_tools
