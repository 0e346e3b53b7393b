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
#include "tests/support/started_program.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing_tools::StartedProgram;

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
  StartedProgram writer({std::string(VORN_BUILD_DIR) + "/tests/atomic_write_child", target.string(), "8"},
                        {std::string(kTestCrashAtStep) + "=1"});
  ASSERT_TRUE(writer.started());
  int status = writer.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
  std::optional<fs::path> temp = temporary_in(attachments());
  ASSERT_TRUE(temp) << "a killed writer leaves its temporary file";
  EXPECT_EQ(fs::file_size(*temp), 8u << 20);
  EXPECT_EQ(read_all(target), "old audio");

  // The program's next start, until the window `main` exists (after the setup's sweep);
  // then its input ends and it quits.
  auto run = testing_tools::run_devshell(std::string(VORN_BUILD_DIR) + "/vorn-devshell", dir,
                                         [](int& input) { ::close(std::exchange(input, -1)); });
  const std::vector<std::string>& lines = run.lines;
  status = run.status;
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
