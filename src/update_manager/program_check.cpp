#include "src/update_manager/program_check.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/core/child_process.h"
#include "src/core/error.h"
#include "src/core/text.h"

namespace vorn::update_manager {

namespace fs = std::filesystem;

namespace {

// A descriptor that becomes readable when `pid` ends (-1 where the system has none); by
// the system call, which the C library's header of this machine does not declare for C++.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// More than a version line; a program that writes past it is not answering its check mode.
constexpr std::size_t kOutputLimit = std::size_t(1) << 20;

// "ended with exit code 3", "was ended by signal 11"
std::string how_it_ended(const ChildOutput& output) {
  if (output.exited_normally) return fmt::format("ended with exit code {}", output.exit_code);
  if (output.signal != 0) return fmt::format("was ended by signal {}", output.signal);
  return "ended";
}

// The first line the program wrote, shown (its bytes need not be text).
std::string first_line(const std::string& output) {
  std::string_view line = output;
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return utf8_lossy(line);
}

// /proc/<pid>/stat, or nothing once the process is gone.
std::string read_stat(long pid) {
  std::string text;
  if (FILE* file = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "re")) {
    char buffer[1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// The children of this process: the processes whose parent it is.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string text = read_stat(pid);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
      children.push_back(pid_t(pid));
  }
  ::closedir(proc);
  return children;
}

void reap(pid_t pid, std::chrono::milliseconds grace) {
  int pidfd = open_pidfd(pid);
  if (pidfd >= 0) {
    pollfd watch{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watch, 1, int(grace.count()))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (ready == 0) ::kill(pid, SIGTERM);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Status check_program_starts(const fs::path& program, std::chrono::milliseconds limit) {
  const std::string name = utf8_lossy(program.filename().native());
  auto refuse = [&](const std::string& what) {
    return fail(fmt::format("invalid update package: its program does not start: `{} --version` {}", name, what));
  };
  auto run = run_child_blocking(program, {"--version"}, kOutputLimit, limit);
  if (!run) return refuse(fmt::format("did not answer within {} s", std::chrono::duration<double>(limit).count()));
  if (!*run) {
    const ChildError& error = run->error();
    switch (error.kind) {
      case ChildError::Kind::kSpawn:
        return refuse(fmt::format("could not be run: {}", error.message));
      case ChildError::Kind::kOutputLimit:
        return refuse(fmt::format("wrote more than {} bytes", kOutputLimit));
      case ChildError::Kind::kWait:
        break;
    }
    return refuse(fmt::format("could not be watched: {}", error.message));
  }
  const ChildOutput& output = **run;
  if (output.success()) return ok();
  // What it says of its failure, which it writes to standard error as a rule.
  std::string line = first_line(output.err.empty() ? output.out : output.err);
  return refuse(line.empty() ? how_it_ended(output) : fmt::format("{}: {}", how_it_ended(output), line));
}

void reap_inherited_children(std::chrono::milliseconds grace) {
  for (pid_t child : own_children()) std::thread(reap, child, grace).detach();
}

}  // namespace vorn::update_manager
