/*
 * Runs the companion program as a child process and hands back its exit status and both output
 * streams, and gives each test a folder of its own to work in. Sound files are made in that folder
 * through the shell, the program is run over them, and its JSON is turned into plain segments to
 * compare. SetUp has to run before the helpers that use the folder.
 */
#include "tests/companion/companion_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vorn::companion_test {

namespace {

// A file that can't be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Output goes to files, not pipes, so the child can't block on a full pipe while the parent sits
// in waitpid.
Outcome run_program(const fs::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  // mkstemp writes the chosen name over the X's, so these must be writable arrays.
  char out_name[] = "/tmp/companion-out-XXXXXX";
  char err_name[] = "/tmp/companion-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Pointers into the strings are taken only once the vector is complete; growing it later could
  // move them.
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The caller's entries come first, so a lookup that takes the first match, as glibc's getenv
  // does, finds them before an inherited entry of the same name.
  std::vector<std::string> env_s(env);
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  Outcome r;
  pid_t pid = 0;
  // If the spawn fails, the outcome keeps exit code -1 with signal 0 and empty output.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  r.out = slurp(out_name);
  r.err = slurp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return r;
}

std::vector<Said> segments_of(const nlohmann::json& doc) {
  std::vector<Said> out;
  // dump() gives JSON text: the number 0 becomes "0", while a string would keep its quotes. at()
  // throws on a missing key.
  for (const auto& s : doc.at("segments"))
    out.push_back({s.at("speaker").dump(), s.at("text").get<std::string>(), s.at("start").get<double>(),
                   s.at("end").get<double>()});
  return out;
}

void Companion::SetUp() {
  // Skipping returns before dir_ is set, which is why TearDown tests for an empty path.
  if (!fs::exists(program())) GTEST_SKIP() << program() << " is not built";
  for (const char* tool : {"sox", "lame"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0)
      GTEST_FAIL() << tool << " is missing";
  // A parameterised test's name holds a slash, as in "NamesTheFile/JoinerCut", so this can be two
  // levels deep; create_directories makes both.
  dir_ = fs::temp_directory_path() /
         ("companion-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
          std::to_string(::getpid()));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void Companion::TearDown() {
  // A failed test's folder stays on disk with its sound files.
  if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
}

fs::path Companion::own_models() {
  const fs::path copy = dir_ / "models";
  // Throws if a file is already there, so call this once per test.
  fs::copy(tiny_models(), copy, fs::copy_options::recursive);
  return copy;
}

void Companion::shell(const std::string& command) {
  const std::string line = "cd '" + dir_.string() + "' && " + command;
  // A failed ASSERT returns from this function only; the calling test runs on.
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

std::pair<fs::path, fs::path> Companion::as_mp3s(const std::string& wav) {
  // "voices.wav" gives "voices-44k.mp3" and "voices-16k.mp3", each by way of a WAV in between.
  const std::string stem = fs::path(wav).stem().string();
  shell("sox " + wav + " -c 2 " + stem + "-stereo.wav && lame --quiet -b 128 " + stem + "-stereo.wav " + stem +
        "-44k.mp3 && sox " + wav + " -r 16000 " + stem + "-16k.wav && lame --quiet -b 64 " + stem + "-16k.wav " + stem +
        "-16k.mp3");
  return {dir_ / (stem + "-44k.mp3"), dir_ / (stem + "-16k.mp3")};
}

Outcome Companion::transcribe(const fs::path& audio, const fs::path& models, std::vector<std::string> extra) {
  std::vector<std::string> args{"--audio",  audio.string(), "--models",  models.string(),
                                "--format", "json",         "--threads", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_program(program(), args);
}

Outcome Companion::notes(const fs::path& transcript, const fs::path& models) {
  return run_program(program(),
                     {"notes", "--transcript", transcript.string(), "--models", models.string(), "--threads", "2"});
}

}  // namespace vorn::companion_test
