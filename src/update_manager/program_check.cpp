#include "src/update_manager/program_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/text.h"

extern char** environ;

namespace vorn::update_manager {

namespace fs = std::filesystem;

namespace {

// A descriptor that becomes readable when `pid` ends (-1 where the system has none); by
// the system call, which the C library's header of this machine does not declare for C++.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

constexpr std::size_t kKeptOutput = 4096;  // of what the check writes, for the message

// A descriptor closed when this goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "ended with exit code 3", "was ended by signal 11"
std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return fmt::format("ended with exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("was ended by signal {}", WTERMSIG(status));
  return "ended";
}

// The first line the program wrote, shown (its bytes need not be text).
std::string first_line(const std::string& output) {
  std::string_view line = output;
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return utf8_lossy(line);
}

// Waits for `pid` to end, reading what it writes into `output`, at most until `deadline`.
// Answers its status, or nothing when the deadline passed first.
// Reads what `out` (non-blocking) holds now; false once it has ended.
bool read_available(int out, std::string& output) {
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n > 0 && output.size() < kKeptOutput) output.append(buffer, std::size_t(n));
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

std::optional<int> wait_reading(pid_t pid, int pidfd, int out, std::string& output,
                                std::chrono::steady_clock::time_point deadline) {
  bool reading = true;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // What it wrote before it ended (a child of its own may hold the pipe open longer).
      if (reading) read_available(out, output);
      return status;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watch[2] = {{pidfd, POLLIN, 0}, {reading ? out : -1, POLLIN, 0}};
    if (::poll(watch, 2, int(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) return std::nullopt;
    if (watch[1].revents) reading = read_available(out, output);
  }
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
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return refuse(fmt::format("could not be run: {}", errno_message(errno)));
  Fd out{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};
  ::fcntl(out.fd, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDERR_FILENO);
  std::string path = program.native();
  std::string flag = "--version";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return refuse(fmt::format("could not be run: {}", errno_message(spawned)));
  ::close(write_end.fd);
  write_end.fd = -1;

  Fd pidfd{open_pidfd(pid)};
  std::string output;
  auto status = wait_reading(pid, pidfd.fd, out.fd, output, std::chrono::steady_clock::now() + limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return refuse(fmt::format("did not answer within {} s", std::chrono::duration<double>(limit).count()));
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return ok();
  std::string line = first_line(output);
  return refuse(line.empty() ? how_it_ended(*status) : fmt::format("{}: {}", how_it_ended(*status), line));
}

void reap_inherited_children(std::chrono::milliseconds grace) {
  for (pid_t child : own_children()) std::thread(reap, child, grace).detach();
}

}  // namespace vorn::update_manager
