// The child runner: both streams read to their ends at once, exit status, the output
// limit, the run's end with the child's, the time limit, and the child's death when its
// wait is abandoned.
#include "src/core/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "src/core/error.h"

#include "temp_dir.h"
#include "tests/fakes/await.h"
#include "tests/support/eventually.h"
#include "tests/support/missing_tool.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Outcome = ChildResult;
using testing_support::read_all;

bool wait_for_file(const fs::path& path) {
  return testing_tools::eventually([&] { return fs::exists(path); });
}

// Whether process `pid` is gone (after a kill and reap: at once).
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class ChildProcess : public ::testing::Test {
 protected:
  Outcome sh(const std::string& script, std::size_t limit = 1 << 26) {
    return fakes::await(runtime_, run_child("/bin/sh", {"-c", script}, limit));
  }
  testing_support::TempDir dir_;
  Runtime runtime_;
};

TEST_F(ChildProcess, ReadsBothStreamsWhole) {
  // Each stream gets far more than a pipe holds, at the same time: reading one stream to its
  // end before the other would stall the child.
  auto out = sh("head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr '\\0' e >&2; wait");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out, std::string(1048576, 'o'));
  EXPECT_EQ(out->err, std::string(1048576, 'e'));
}

TEST_F(ChildProcess, ReportsTheExitStatus) {
  auto code = sh("echo partial; exit 7");
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->exited_normally);
  EXPECT_EQ(code->exit_code, 7);
  EXPECT_EQ(code->out, "partial\n");
  EXPECT_FALSE(code->success());

  auto signalled = sh("kill -TERM $$");
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->exited_normally);
  EXPECT_EQ(signalled->signal, SIGTERM);
  EXPECT_FALSE(signalled->success());
}

TEST_F(ChildProcess, StandardInputIsEmpty) {
  auto out = sh("cat; echo end");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "end\n");
}

TEST_F(ChildProcess, ArgumentsReachTheChildUnchanged) {
  auto out =
      fakes::await(runtime_, run_child("/bin/sh", {"-c", "printf '%s|' \"$@\"", "x", "a b", "$HOME", "'q'"}, 1024));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "a b|$HOME|'q'|");
}

TEST_F(ChildProcess, OutputPastTheLimitKillsTheChild) {
  auto out = sh("echo started; exec cat /dev/zero >&2", 1 << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ChildError::Kind::kOutputLimit);
}

TEST_F(ChildProcess, AProgramThatCannotStartIsASpawnFailure) {
  auto out = fakes::await(runtime_, run_child(dir_.path() / "missing", {}, 1024));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ChildError::Kind::kSpawn);
  EXPECT_EQ(out.error().message, "No such file or directory (os error 2)");
}

TEST_F(ChildProcess, AnAbandonedWaitKillsTheChild) {
  fs::path pid_file = dir_.path() / "pid";
  fakes::Cancellable<Outcome> run(
      runtime_, run_child("/bin/sh",
                          {"-c", "echo $$ > " + pid_file.string() + ".new && mv " + pid_file.string() + ".new " +
                                     pid_file.string() + " && exec sleep 1000"},
                          1024));
  ASSERT_TRUE(wait_for_file(pid_file));
  pid_t pid = std::stoi(read_all(pid_file));
  ASSERT_EQ(::kill(pid, 0), 0);

  run.cancel();
  EXPECT_ANY_THROW(run.get());
  // Killed and reaped before the wait's end was reported.
  EXPECT_TRUE(gone(pid));
}

// A program that is killed takes its child with it. The program here is a fork of the test
// that runs a child and is killed while it runs; the test adopts the orphan so that it can
// see how it ended.
TEST_F(ChildProcess, AChildEndsWhenItsProgramIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unadopt {
    ~Unadopt() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unadopt;
  std::string p = (dir_.path() / "pid").string();
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    (void)run_child_blocking("/bin/sh",
                             {"-c", "echo $$ > " + p + ".new && mv " + p + ".new " + p + " && exec sleep 1000"}, 1024,
                             std::chrono::hours(1));
    ::_exit(0);
  }
  ASSERT_TRUE(wait_for_file(p));
  pid_t child = std::stoi(read_all(p));
  ::kill(program, SIGKILL);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);

  int status = 0;
  bool ended = testing_tools::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the child outlived its program";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A program that dies while its child is being started, before the child could bind itself
// to it: the child must then end by itself, or it would run on unbound. The test holds the
// child at its first step by tracing the program's vfork (the new child starts stopped),
// kills the program meanwhile, adopts the orphan and lets it go on.
TEST_F(ChildProcess, AChildWhoseProgramDiedBeforeItsBindingEndsItself) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unadopt {
    ~Unadopt() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unadopt;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  fs::path started = dir_.path() / "started";
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    (void)run_child_blocking("/bin/sh", {"-c", "echo $$ > " + started.string() + " && exec sleep 1000"}, 1024,
                             std::chrono::hours(1));
    ::_exit(0);
  }
  ::close(go[0]);
  // A fork, too: a sanitizer's vfork may be one.
  if (::ptrace(PTRACE_SEIZE, program, nullptr, PTRACE_O_TRACEVFORK | PTRACE_O_TRACEFORK) != 0) {
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    VORN_SKIP_FOR_MISSING_TOOL("tracing a process is not permitted here");
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  // The program stops at its vfork; the child it made starts stopped, before its first step.
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, __WALL), program);
  int event = status >> 16;
  ASSERT_TRUE(WIFSTOPPED(status) && (event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_FORK)) << status;
  unsigned long message = 0;
  ASSERT_EQ(::ptrace(PTRACE_GETEVENTMSG, program, nullptr, &message), 0);
  pid_t child = pid_t(message);
  ASSERT_EQ(::waitpid(child, &status, __WALL), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;

  ::kill(program, SIGKILL);
  ASSERT_EQ(::waitpid(program, nullptr, __WALL), program);
  ASSERT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, nullptr), 0);

  // Ended without starting its program; one that went on says so in its file and waits.
  bool ended = testing_tools::eventually(
      [&] { return ::waitpid(child, &status, WNOHANG | __WALL) == child || fs::exists(started); });
  bool reaped = ended && !fs::exists(started);
  if (!reaped) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, __WALL);
  }
  ASSERT_TRUE(reaped) << "the child outlived its program";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
}

// A process the child leaves behind keeps both pipes open: the run still ends with the
// child, with every byte the child wrote, more than a pipe holds included.
TEST_F(ChildProcess, EndsWithTheChildWhenAProcessItLeftHoldsThePipes) {
  fs::path pid_file = dir_.path() / "left";
  auto out =
      sh("sleep 1000 & echo $! > " + pid_file.string() + "; head -c 70000 /dev/zero | tr '\\0' o; echo e >&2; exit 3");
  ASSERT_TRUE(fs::exists(pid_file));
  pid_t left = std::stoi(read_all(pid_file));
  ::kill(left, SIGKILL);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, std::string(70000, 'o'));
  EXPECT_EQ(out->err, "e\n");
}

// The blocking form: its own event loop, a time limit of real time.
TEST_F(ChildProcess, BlockingRunReturnsInTimeOrKillsTheChildAtTheLimit) {
  auto quick = run_child_blocking("/bin/sh", {"-c", "echo 2.0.0"}, 1024, testing_tools::kEventuallyBound);
  ASSERT_TRUE(quick && *quick);
  EXPECT_TRUE((*quick)->success());
  EXPECT_EQ((*quick)->out, "2.0.0\n");

  fs::path pid_file = dir_.path() / "pid";
  std::string p = pid_file.string();
  auto late =
      run_child_blocking("/bin/sh", {"-c", "echo $$ > " + p + ".new && mv " + p + ".new " + p + " && exec sleep 1000"},
                         1024, std::chrono::milliseconds(200));
  EXPECT_FALSE(late);
  // A child that had not got as far as its pid file was killed sooner still.
  if (fs::exists(pid_file)) {
    EXPECT_TRUE(gone(std::stoi(read_all(pid_file))));
  }
}

// A child whose end cannot be waited for (here the kernel reaps it itself, as it does in a
// process that ignores SIGCHLD) is a failure to wait, never a clean exit.
TEST_F(ChildProcess, AnEndThatCannotBeWaitedForIsAWaitFailure) {
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto out = sh("echo partial; exit 7");
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_FALSE(out) << "exit code " << out->exit_code;
  EXPECT_EQ(out.error().kind, ChildError::Kind::kWait);
}

// Many runs started at once from every worker: each gets exactly what its own child wrote,
// however the starts, exits and reads of the others fall between its own.
TEST_F(ChildProcess, RunsStartedAtOnceEachGetTheirOwnOutputWhole) {
  constexpr int kRuns = 96;
  std::vector<std::future<Outcome>> runs;
  for (int i = 0; i < kRuns; ++i) {
    std::string payload = std::to_string(i) + std::string(600, static_cast<char>('a' + i % 26));
    runs.push_back(asio::co_spawn(runtime_.executor(), run_child("/bin/echo", {payload}, 1 << 20), asio::use_future));
  }
  for (int i = 0; i < kRuns; ++i) {
    auto out = runs[i].get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->success()) << "run " << i;
    EXPECT_EQ(out->out, std::to_string(i) + std::string(600, static_cast<char>('a' + i % 26)) + "\n") << "run " << i;
  }
}

}  // namespace
// A stop that cancels both waits of a run fails them both: the text is the first one's, not
// "multiple exceptions".
TEST(ExceptionText, BothSidesOfAParallelWaitSayTheFirstOnesText) {
  auto both = std::make_exception_ptr(
      boost::asio::multiple_exceptions(std::make_exception_ptr(std::runtime_error("the program is ending"))));
  EXPECT_EQ(exception_text(both), "the program is ending");
}

}  // namespace vorn
