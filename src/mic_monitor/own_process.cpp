#include "src/mic_monitor/own_process.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace vorn::mic_monitor {

namespace {

// Deeper than any real process tree; stops a walk that meets a loop in a racing /proc.
constexpr int kMaxDepth = 128;

}  // namespace

std::optional<uint32_t> parent_process_id(uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses,
  // so read after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  const char* begin = stat.data() + close + 4;  // past ") S "
  const char* end = stat.data() + stat.size();
  uint32_t parent = 0;
  auto [stop, error] = std::from_chars(begin, end, parent);
  if (error != std::errc() || stop == begin) return std::nullopt;
  return parent;
}

bool is_process_or_descendant(uint32_t pid, uint32_t own) {
  for (int depth = 0; depth < kMaxDepth && pid > 1; ++depth) {
    if (pid == own) return true;
    auto parent = parent_process_id(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return pid == own;
}

bool is_own_process_or_descendant(uint32_t pid) {
  return is_process_or_descendant(pid, static_cast<uint32_t>(getpid()));
}

}  // namespace vorn::mic_monitor
