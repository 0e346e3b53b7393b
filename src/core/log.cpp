/*
 * Flattens a message to one line, writes it to standard error and then passes it to an optional
 * observer; the other logging functions end in log_line. The observer is a process-wide shared
 * pointer behind a mutex. log_line copies the pointer under the lock and calls it after unlocking,
 * so an observer can replace itself without deadlock and lives until its call returns.
 */
#include "src/core/log.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "src/core/error.h"

namespace vorn {

namespace {

// A local static is built on first use, so logging also works while other statics are being
// constructed.
std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<std::function<void(std::string_view)>>& observer() {
  static std::shared_ptr<std::function<void(std::string_view)>> o;  // guarded by observer_mutex()
  return o;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    // write may take only part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void log_line(std::string_view line) {
  std::string out(line);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::shared_ptr<std::function<void(std::string_view)>> o;
  {
    std::lock_guard lock(observer_mutex());
    o = observer();
  }
  out += '\n';
  // One write per line: lines of different threads never interleave.
  write_all(STDERR_FILENO, out);
  if (o && *o) (*o)(std::string_view(out).substr(0, out.size() - 1));
}

void log_error(std::string_view prefix, std::string_view message) {
  std::string line(prefix);
  line += message;
  log_line(line);
}

void run_guarded(std::string_view area, const std::function<void()>& closure) {
  try {
    closure();
  } catch (...) {
    std::string line(area);
    line += ": ";
    line += exception_text(std::current_exception());
    log_line(line);
  }
}

void set_log_observer(std::function<void(std::string_view)> o) {
  std::lock_guard lock(observer_mutex());
  // An empty function is stored as a null pointer. A thread that copied the old observer earlier
  // may still call it after this returns.
  observer() = o ? std::make_shared<std::function<void(std::string_view)>>(std::move(o)) : nullptr;
}

}  // namespace vorn
