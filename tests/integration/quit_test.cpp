// The real program's quit: a clean one returns from main, with every destructor run, and
// ends with 0; the end of the devshell's input stays a forced quit that ends at once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/text.h"
#include "tests/support/started_program.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vorn-quit-" + random_hex(8));
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }

  struct Run {
    int status = -1;
    std::vector<std::string> logs;  // the {"log": …} lines, in order
    std::string all;                // every line, for a failure's message
  };
  // Runs vorn-devshell until it ends; once `main` exists, `quit_line` is written (a clean
  // quit: the input stays open) or, without one, the input ends (a forced quit).
  Run run(const std::string& quit_line) {
    auto ran = testing_tools::run_devshell(std::string(VORN_BUILD_DIR) + "/vorn-devshell", dir, [&](int& input) {
      if (quit_line.empty()) {
        ::close(std::exchange(input, -1));
        return;
      }
      std::string sent = quit_line + "\n";
      EXPECT_EQ(::write(input, sent.data(), sent.size()), ssize_t(sent.size()));
    });
    Run result;
    result.status = ran.status;
    for (const auto& line : ran.lines) {
      result.all += line;
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("log") && parsed["log"].is_string())
        result.logs.push_back(parsed["log"].get<std::string>());
    }
    return result;
  }

  fs::path dir;
};

TEST_F(QuitTest, ACleanQuitReturnsFromMainAfterEveryServiceIsReleased) {
  // The input stays open: only the tray's quit ends the program.
  Run r = run(R"({"id":1,"tray":"quit"})");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.all;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.all;
  auto ended = std::find(r.logs.begin(), r.logs.end(), "quit: every task ended");
  ASSERT_NE(ended, r.logs.end()) << r.all;
  // Logged once main's locals are gone: the App, its workers and every service destroyed.
  ASSERT_FALSE(r.logs.empty());
  EXPECT_EQ(r.logs.back(), "quit: every service released") << r.all;
}

TEST_F(QuitTest, TheEndOfInputIsAForcedQuitThatEndsAtOnce) {
  Run r = run("");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.all;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.all;
  for (const auto& line : r.logs) {
    EXPECT_FALSE(line.starts_with("quit: ")) << "a forced quit stops nothing: " << line;
  }
}

}  // namespace
}  // namespace vorn
