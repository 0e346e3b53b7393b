// The installer in a real process: a program installed in a temporary versioned folder
// installs a signed package of a new version and relaunches into it (the new version is a
// script that writes a marker); one killed halfway leaves the old version runnable.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fakes/release_feed.h"

extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Exit {
  pid_t pid = 0;
  int status = 0;
};

Exit run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  Exit exit;
  EXPECT_EQ(posix_spawn(&exit.pid, argv[0], nullptr, nullptr, argv.data(), env.data()), 0) << args[0];
  EXPECT_EQ(waitpid(exit.pid, &exit.status, 0), exit.pid);
  return exit;
}

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-update-install-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    root_ = dir_ / "install";
    fs::create_directories(root_ / "versions" / "0.18.2");
    fs::copy_file(fs::path(VORN_BUILD_DIR) / "tests" / "update-install-probe",
                  root_ / "versions" / "0.18.2" / "probe");
    fs::create_directory_symlink("versions/0.18.2", root_ / "current");
    auto keys = fakes::MinisignKeys::generate(dir_ / "keys");
    ASSERT_TRUE(keys) << keys.error();
    keys_.emplace(std::move(*keys));

    // The new version: a build folder whose program writes its pid and arguments.
    fs::path build = dir_ / "build";
    fs::create_directories(build / "lib");
    for (int i = 0; i < 5; ++i) std::ofstream(build / "lib" / ("part" + std::to_string(i))) << std::string(10000, 'a' + i);
    std::ofstream(build / "probe") << "#!/bin/sh\necho \"$$ $*\" > \"$UPDATE_MARKER\"\n";
    fs::permissions(build / "probe", fs::perms(0755));
    auto package = fakes::tar_folder(build);
    ASSERT_TRUE(package) << package.error();
    std::ofstream(dir_ / "package.tar", std::ios::binary) << *package;
    auto signature = keys_->sign(*package);
    ASSERT_TRUE(signature) << signature.error();
    std::ofstream(dir_ / "package.sig") << *signature;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Exit install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {(root_ / "current" / "probe").string(), "install", (dir_ / "package.tar").string(),
                                     (dir_ / "package.sig").string(), keys_->public_key_base64(), "0.19.0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, {"UPDATE_MARKER=" + (dir_ / "marker").string()});
  }

  fs::path dir_;
  fs::path root_;
  std::optional<fakes::MinisignKeys> keys_;
};

TEST_F(UpdateInstallTest, SwitchesToTheNewVersionAndBecomesIt) {
  Exit exit = install();
  ASSERT_TRUE(WIFEXITED(exit.status));
  EXPECT_EQ(WEXITSTATUS(exit.status), 0);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.19.0");
  // The same process, now running the new version's program with the given arguments.
  EXPECT_EQ(read_text(dir_ / "marker"), std::to_string(exit.pid) + " relaunched by the installer\n");
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.18.2" / "probe")) << "the old version stays";
}

TEST_F(UpdateInstallTest, AnInstallKilledHalfwayLeavesTheOldVersionRunnable) {
  Exit killed = install({"3"});
  ASSERT_TRUE(WIFSIGNALED(killed.status));
  EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.18.2");
  EXPECT_FALSE(fs::exists(dir_ / "marker"));
  Exit runs = run({(root_ / "current" / "probe").string(), "runs"});
  ASSERT_TRUE(WIFEXITED(runs.status));
  EXPECT_EQ(WEXITSTATUS(runs.status), 0);

  // The next install clears what the killed one left and completes.
  Exit again = install();
  ASSERT_TRUE(WIFEXITED(again.status));
  EXPECT_EQ(WEXITSTATUS(again.status), 0);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.19.0");
  std::vector<std::string> folders;
  for (const auto& item : fs::directory_iterator(root_ / "versions")) folders.push_back(item.path().filename());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"0.18.2", "0.19.0"}));
}

TEST_F(UpdateInstallTest, RefusesATamperedPackageBeforeUnpackingIt) {
  std::string package = read_text(dir_ / "package.tar");
  package[600] ^= 1;
  std::ofstream(dir_ / "package.tar", std::ios::binary) << package;
  Exit exit = install();
  ASSERT_TRUE(WIFEXITED(exit.status));
  EXPECT_EQ(WEXITSTATUS(exit.status), 3);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.18.2");
  std::vector<std::string> folders;
  for (const auto& item : fs::directory_iterator(root_ / "versions")) folders.push_back(item.path().filename());
  EXPECT_EQ(folders, (std::vector<std::string>{"0.18.2"}));
}

}  // namespace
}  // namespace vorn
