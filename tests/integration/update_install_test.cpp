// The installer in a real process: a program installed in a temporary versioned folder
// installs a signed package of a new version and relaunches into it (the new version is a
// script that writes a marker); one killed halfway leaves the old version runnable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "tests/fakes/release_feed.h"
#include "tests/support/eventually.h"
#include "tests/support/missing_tool.h"
#include "tests/support/socket_folder.h"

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

// Runs the program to its end; what it writes to standard error goes to `errors` when given.
Exit run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
         const fs::path& errors = {}) {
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Exit exit;
  EXPECT_EQ(posix_spawn(&exit.pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0) << args[0];
  posix_spawn_file_actions_destroy(&actions);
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
    fs::copy_file(fs::path(VORN_BUILD_DIR) / "tests" / "update-install-probe", root_ / "versions" / "0.18.2" / "probe");
    fs::create_directory_symlink("versions/0.18.2", root_ / "current");
    auto keys = fakes::MinisignKeys::generate(dir_ / "keys");
    ASSERT_TRUE(keys) << keys.error();
    keys_.emplace(std::move(*keys));

    // The new version: a build folder whose program answers --version and otherwise writes
    // its pid and arguments.
    package_of(kGoodProgram);
  }
  static constexpr const char* kGoodProgram =
      "#!/bin/sh\n[ \"$1\" = --version ] && { echo \"probe 0.19.0\"; exit 0; }\necho \"$$ $*\" > \"$UPDATE_MARKER\"\n";

  // Makes and signs the package of a build folder whose program is `program`.
  void package_of(const std::string& program) {
    fs::path build = dir_ / "build";
    fs::remove_all(build);
    fs::create_directories(build / "lib");
    for (int i = 0; i < 5; ++i)
      std::ofstream(build / "lib" / ("part" + std::to_string(i))) << std::string(10000, 'a' + i);
    std::ofstream(build / "probe") << program;
    fs::permissions(build / "probe", fs::perms(0755));
    auto package = fakes::tar_folder(build);
    ASSERT_TRUE(package) << package.error();
    std::ofstream(dir_ / "package.tar", std::ios::binary | std::ios::trunc) << *package;
    auto signature = keys_->sign(*package);
    ASSERT_TRUE(signature) << signature.error();
    std::ofstream(dir_ / "package.sig", std::ios::trunc) << *signature;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    runtime_.reset();
  }

  Exit install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {(root_ / "current" / "probe").string(),
                                     "install",
                                     (dir_ / "package.tar").string(),
                                     (dir_ / "package.sig").string(),
                                     keys_->public_key_base64(),
                                     "0.19.0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, {"UPDATE_MARKER=" + (dir_ / "marker").string()}, dir_ / "stderr");
  }
  std::string errors() const { return read_text(dir_ / "stderr"); }
  // The old version still starts and answers.
  void old_version_runs() {
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.18.2");
    Exit runs = run({(root_ / "current" / "probe").string(), "runs"});
    ASSERT_TRUE(WIFEXITED(runs.status));
    EXPECT_EQ(WEXITSTATUS(runs.status), 0);
  }

  // The programs' runtime folder, where their sockets go: made at the first call.
  const fs::path& runtime() {
    if (!runtime_) runtime_.emplace(dir_ / "home" / "run");
    return runtime_->path();
  }

  fs::path dir_;
  fs::path root_;
  std::optional<fakes::MinisignKeys> keys_;
  std::optional<testing_tools::SocketFolder> runtime_;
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

// A signed package whose program cannot be started is not switched to: the old version stays
// what starts, and a retry with a good package installs (it is not "already installed").
TEST_F(UpdateInstallTest, AProgramThatCannotStartIsNeverSwitchedTo) {
  package_of("#!/nonexistent/interpreter\n");
  Exit refused = install();
  ASSERT_TRUE(WIFEXITED(refused.status));
  EXPECT_EQ(WEXITSTATUS(refused.status), 3);
  EXPECT_EQ(errors(),
            "invalid update package: its program does not start: `probe --version` could not be run: No such "
            "file or directory (os error 2)\n");
  old_version_runs();
  EXPECT_FALSE(fs::exists(dir_ / "marker"));

  package_of(kGoodProgram);
  Exit again = install();
  ASSERT_TRUE(WIFEXITED(again.status));
  EXPECT_EQ(WEXITSTATUS(again.status), 0) << errors();
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.19.0");
}

// An exec that fails after the switch (here: an argument longer than exec takes) puts the
// link back, and the error says so.
TEST_F(UpdateInstallTest, ARelaunchThatFailsGoesBackToThePreviousVersion) {
  Exit failed = install({"too-long"});
  ASSERT_TRUE(WIFEXITED(failed.status));
  EXPECT_EQ(WEXITSTATUS(failed.status), 3);
  EXPECT_EQ(errors(),
            "start " + (root_ / "current" / "probe").string() +
                ": Argument list too long (os error 7); went back to the previous version (versions/0.18.2)\n");
  old_version_runs();
  EXPECT_FALSE(fs::exists(dir_ / "marker")) << "the new version never ran but for its check";
}

// A program of the build run with its standard input and output on pipes, in a home of the
// test's own (its own single-instance lock).
struct Piped {
  pid_t pid = 0;
  int in = -1;
  FILE* out = nullptr;

  std::string line() {
    char text[4096];
    return out && fgets(text, sizeof text, out) ? std::string(text) : std::string();
  }
  // Ends its input and answers how it ended.
  int finish() {
    if (in >= 0) close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) fclose(out);
    return status;
  }
};

std::vector<std::string> home_environment(const fs::path& home, const fs::path& runtime,
                                          std::vector<std::string> more = {}) {
  fs::create_directories(home);
  std::vector<std::string> extras = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_RUNTIME_DIR=" + runtime.string(), "MORVA_ROOT=" + (home / "root").string()};
  extras.insert(extras.end(), more.begin(), more.end());
  // The test's own values replace the inherited ones: the first of two equal names is the one
  // a program reads, and a shared runtime folder would make two tests' programs one instance.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    bool replaced = std::ranges::any_of(extras, [&](const std::string& extra) {
      return entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extras.begin(), extras.end());
  return env;
}

Piped start_piped(std::vector<std::string> args, std::vector<std::string> env_text) {
  int to_program[2], from_program[2];
  Piped piped;
  if (pipe2(to_program, O_CLOEXEC) != 0 || pipe2(from_program, O_CLOEXEC) != 0) return piped;
  std::vector<char*> env, argv;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_program[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_program[1], 1);
  EXPECT_EQ(posix_spawn(&piped.pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0) << args[0];
  posix_spawn_file_actions_destroy(&actions);
  close(to_program[0]);
  close(from_program[1]);
  piped.in = to_program[1];
  piped.out = fdopen(from_program[0], "r");
  return piped;
}

// The check mode the installer starts a new version in answers at once, also beside a
// running instance of the same user (the single-instance lock is not taken).
TEST_F(UpdateInstallTest, TheProgramAnswersItsCheckModeBesideARunningInstance) {
  auto env = home_environment(dir_ / "home", runtime());
  Piped running = start_piped({(fs::path(VORN_BUILD_DIR) / "vorn-devshell").string()}, env);
  ASSERT_NE(running.line(), "") << "the devshell started";
  for (const char* program : {"vorn", "vorn-devshell"}) {
    Piped check = start_piped({(fs::path(VORN_BUILD_DIR) / program).string(), "--version"}, env);
    EXPECT_EQ(check.line(), "vorn 0.18.2\n") << program;
    int status = check.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " " << status;
  }
  int status = running.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// After a relaunch the old image's children (the web view's processes) belong to the new
// image, end once the exec closed their links, and are reaped by the real program.
TEST_F(UpdateInstallTest, TheNewImageReapsTheChildrenOfTheOldOne) {
  Piped program = start_piped({(root_ / "current" / "probe").string(), "exec-with-child",
                               (fs::path(VORN_BUILD_DIR) / "vorn-devshell").string()},
                              home_environment(dir_ / "home", runtime()));
  // The child's pid, then the devshell's first line.
  int child = std::atoi(program.line().c_str());
  ASSERT_GT(child, 0);
  ASSERT_NE(program.line(), "") << "the devshell started";
  // Gone altogether, not a zombie of the new image.
  auto state = [child] {
    std::string stat = read_text(fs::path("/proc") / std::to_string(child) / "stat");
    auto close = stat.rfind(')');
    return close == std::string::npos ? '-' : stat[close + 2];
  };
  testing_tools::eventually([&] { return state() == '-'; });
  EXPECT_EQ(state(), '-') << "child " << child << " is still there";
  int status = program.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The state letter of a process ('Z' for a zombie), or '-' once it is gone.
char process_state(int pid) {
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '-' : stat[close + 2];
}

// The same with the web engine's own processes: a GTK program with a web view relaunches
// into the program as an update does, and none of the web view's processes stays behind.
TEST_F(UpdateInstallTest, AGtkRelaunchLeavesNoWebProcessBehind) {
  const char* display = std::getenv("VORN_TEST_DISPLAY");
  if (!display || !*display) VORN_SKIP_FOR_MISSING_TOOL("VORN_TEST_DISPLAY is not set: no X display to test on");
  fs::path probe = fs::path(VORN_BUILD_DIR) / "tests" / "gtk-relaunch-probe";
  if (!fs::exists(probe)) GTEST_SKIP() << "built without the GTK host";
  // The test's display replaces an inherited one (a program reads the first of two).
  auto env = home_environment(dir_ / "home", runtime(),
                              {std::string("DISPLAY=") + display, "NO_AT_BRIDGE=1", "MESA_SHADER_CACHE_DISABLE=true"});
  Piped program = start_piped({probe.string(), (fs::path(VORN_BUILD_DIR) / "vorn-devshell").string()}, env);
  std::istringstream listed(program.line());
  std::vector<int> web_processes;
  for (int pid; listed >> pid;) web_processes.push_back(pid);
  ASSERT_FALSE(web_processes.empty()) << "the web view started no process";
  ASSERT_NE(program.line(), "") << "the devshell started";
  for (int pid : web_processes) {
    testing_tools::eventually([pid] { return process_state(pid) == '-'; });
    EXPECT_EQ(process_state(pid), '-') << "web process " << pid << " is still there";
  }
  int status = program.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vorn
