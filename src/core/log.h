#pragma once
// Background failures: one line each on standard error.
#include <functional>
#include <string_view>

namespace vorn {

// Writes `line` and a newline to standard error in one write, so lines of different
// threads never interleave. A line feed inside `line` is written as a space. Thread-safe.
void log_line(std::string_view line);

// `prefix` followed by `message`, e.g. log_error("mic-monitor: ", "...").
void log_error(std::string_view prefix, std::string_view message);

// Also hands every line to `observer` (the devshell echoes them as {"log": ...}); an
// empty function removes it. The observer runs on the logging thread, after the write.
void set_log_observer(std::function<void(std::string_view)> observer);

// Runs `closure`; an exception that escapes it is logged as "{area}: {what}" and goes no
// further (a loop that runs closures of many callers stays up).
void run_guarded(std::string_view area, const std::function<void()>& closure);

}  // namespace vorn
