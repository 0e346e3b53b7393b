// The child runner: both streams read to their ends at once, exit status, the output
// limit, and the child's death when its wait is abandoned.
#include "src/transcribe/child_process.h"

#include <signal.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fakes/await.h"
#include "tests/unit/transcribe/transcribe_fixture.h"

namespace vorn::transcribe {
namespace {

using Outcome = std::expected<ChildOutput, ChildError>;

class ChildProcess : public ::testing::Test {
 protected:
  Outcome sh(const std::string& script, std::size_t limit = 1 << 26) {
    return fakes::await(runtime_, run_child("/bin/sh", {"-c", script}, limit));
  }
  testing::TempDir dir_;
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
  EXPECT_FALSE(signalled->success());
}

TEST_F(ChildProcess, StandardInputIsEmpty) {
  auto out = sh("cat; echo end");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "end\n");
}

TEST_F(ChildProcess, ArgumentsReachTheChildUnchanged) {
  auto out = fakes::await(runtime_, run_child("/bin/sh", {"-c", "printf '%s|' \"$@\"", "x", "a b", "$HOME", "'q'"}, 1024));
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
      runtime_, run_child("/bin/sh", {"-c", "echo $$ > " + pid_file.string() + ".new && mv " + pid_file.string() +
                                               ".new " + pid_file.string() + " && exec sleep 1000"},
                          1024));
  ASSERT_TRUE(testing::wait_for_file(pid_file));
  pid_t pid = std::stoi(testing::read_text(pid_file));
  ASSERT_EQ(::kill(pid, 0), 0);

  run.cancel();
  EXPECT_ANY_THROW(run.get());
  // Killed and reaped before the wait's end was reported.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vorn::transcribe
