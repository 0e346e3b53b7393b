// A writer killed (SIGKILL) in the middle of an atomic write leaves its temporary sibling; the
// next start of the real program removes it and leaves the target whole: old or new.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/atomic_write.h"
#include "src/core/test_hooks.h"
#include "src/core/text.h"

extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Starts `argv` with `env` added to this process's environment; stdin and stdout are the
// given descriptors (-1: inherited).
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in = -1, int out = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  std::vector<std::string> all_env = env;
  for (char** e = environ; *e; ++e) all_env.emplace_back(*e);  // the first of a name wins
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : all_env) envs.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envs.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

std::optional<fs::path> temporary_in(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (is_atomic_temp_name(entry.path().filename().string())) return entry.path();
  }
  return std::nullopt;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CrashLitter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vorn-crash-litter-" + random_hex(8));
    fs::create_directories(attachments());
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path attachments() const { return dir / "morva" / "vault" / "Attachments"; }

  fs::path dir;
};

TEST_F(CrashLitter, TheNextStartRemovesTheTemporaryOfAKilledWriter) {
  const fs::path target = attachments() / "2024-05-01 Kill test.mp3";
  std::ofstream(target, std::ios::binary) << "old audio";

  // The writer, killed (SIGKILL, by the crash hook) right after its temporary file is written
  // whole and before the rename: the moment a crash leaves litter. Killing it from here at a
  // moment found by polling is a race the writer wins on a busy machine.
  if (!test_hooks_enabled()) GTEST_SKIP() << "the writer is killed by the crash hook (a test-hooks build)";
  pid_t writer = start({std::string(VORN_BUILD_DIR) + "/tests/atomic_write_child", target.string(), "8"},
                       {std::string(kTestCrashAtStep) + "=1"});
  ASSERT_GT(writer, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
  std::optional<fs::path> temp = temporary_in(attachments());
  ASSERT_TRUE(temp) << "a killed writer leaves its temporary file";
  EXPECT_EQ(fs::file_size(*temp), 8u << 20);
  EXPECT_EQ(read_all(target), "old audio");

  // The program's next start, until the window `main` exists (after the setup's sweep).
  // Close-on-exec: the devshell must hold only its own ends, or it never sees its input end.
  int to_shell[2], from_shell[2];
  ASSERT_EQ(::pipe2(to_shell, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_shell, O_CLOEXEC), 0);
  pid_t shell = start({std::string(VORN_BUILD_DIR) + "/vorn-devshell"},
                      {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                       "XDG_RUNTIME_DIR=" + (dir / "run").string(), "MORVA_ROOT=" + (dir / "morva").string()},
                      to_shell[0], from_shell[1]);
  ::close(to_shell[0]);
  ::close(from_shell[1]);
  ASSERT_GT(shell, 0);
  std::FILE* out = ::fdopen(from_shell[0], "r");
  std::vector<std::string> lines;
  char* buffer = nullptr;
  size_t capacity = 0;
  bool ended_input = false;
  // Every line until the devshell ends; its input ends once `main` exists.
  while (::getline(&buffer, &capacity, out) > 0) {
    lines.emplace_back(buffer);
    if (!ended_input && lines.back().find(R"("window":"created","label":"main")") != std::string::npos) {
      ::close(to_shell[1]);  // end of input: the devshell quits
      ended_input = true;
    }
  }
  std::free(buffer);
  if (!ended_input) ::close(to_shell[1]);
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  std::fclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_FALSE(fs::exists(fs::symlink_status(*temp))) << "the temporary file is still there";
  EXPECT_EQ(read_all(target), "old audio");
  const std::string logged = "removed stale temporary file " + temp->string();
  bool found = false;
  for (const auto& line : lines) found = found || line.find(logged) != std::string::npos;
  std::string all;
  for (const auto& line : lines) all += line;
  EXPECT_TRUE(found) << "no log line: " << logged << "\nin:\n" << all;
}

}  // namespace
}  // namespace vorn
