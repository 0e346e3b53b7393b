#pragma once
// A program a test starts (the real vorn-devshell, a child writer): its environment is the
// test's with some entries put first, its standard input and output the descriptors given.
// The test ends it: destroying one that was not waited for kills it (SIGKILL) and reaps it,
// so no failed assertion leaves it running.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/socket_folder.h"

extern char** environ;

namespace vorn::testing_tools {

class StartedProgram {
 public:
  // `env` entries come before the inherited ones (the first of a name wins); -1: inherited.
  StartedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in = -1, int out = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<std::string> all_env = env;
    for (char** e = environ; *e; ++e) all_env.emplace_back(*e);
    std::vector<char*> args, envs;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : all_env) envs.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envs.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envs.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for its end and gives the raw wait status (-1 when it was not running).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

struct DevshellRun {
  int status = -1;                 // the raw wait status
  std::vector<std::string> lines;  // every line it wrote, in order
};

// Runs `program` (a vorn-devshell) over folders under `home` (HOME, XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR, MORVA_ROOT) until it ends. Once the window `main` exists, `at_main` gets
// the write end of its input; closing it (and setting it to -1) ends the input, a forced
// quit. An input still open when the devshell ends is closed then.
inline DevshellRun run_devshell(const std::string& program, const std::filesystem::path& home,
                                const std::function<void(int& input)>& at_main) {
  // Close-on-exec: the devshell must hold only its own ends, or it never sees its input end.
  int to_shell[2], from_shell[2];
  DevshellRun run;
  if (::pipe2(to_shell, O_CLOEXEC) != 0) return run;
  if (::pipe2(from_shell, O_CLOEXEC) != 0) return run;
  SocketFolder run_folder(home / "run");
  StartedProgram shell({program},
                       {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                        "XDG_RUNTIME_DIR=" + run_folder.path().string(), "MORVA_ROOT=" + (home / "morva").string()},
                       to_shell[0], from_shell[1]);
  ::close(to_shell[0]);
  ::close(from_shell[1]);
  std::FILE* out = ::fdopen(from_shell[0], "r");
  char* buffer = nullptr;
  size_t capacity = 0;
  bool seen_main = false;
  while (shell.started() && ::getline(&buffer, &capacity, out) > 0) {
    run.lines.emplace_back(buffer);
    if (!seen_main && run.lines.back().find(R"("window":"created","label":"main")") != std::string::npos) {
      seen_main = true;
      at_main(to_shell[1]);
    }
  }
  std::free(buffer);
  std::fclose(out);
  run.status = shell.wait();
  if (to_shell[1] >= 0) ::close(to_shell[1]);
  return run;
}

}  // namespace vorn::testing_tools
