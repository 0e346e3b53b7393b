#include "companion/library_output.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morva {

namespace {

int g_saved_stderr = -1;  // the real standard error while a quiet step runs
int g_capture = -1;       // the memory file standard error goes to
// The sentence printed when the process ends inside a step (kept ready: a signal handler
// may not build strings).
char g_ending[512];
bool g_in_step = false;

int real_stderr() { return g_saved_stderr >= 0 ? g_saved_stderr : STDERR_FILENO; }

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::string captured() {
  if (g_capture < 0) return {};
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(g_capture, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::string tidy(std::string text) {
  // The last lines say why; a dump before them would drown the reason.
  constexpr size_t kKeep = 600;
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  if (text.size() > kKeep) text = "..." + text.substr(text.size() - kKeep);
  return text;
}

}  // namespace

void on_exit() {
  if (!g_in_step) return;
  g_in_step = false;
  const std::string said = tidy(captured());
  write_all(real_stderr(), g_ending, std::strlen(g_ending));
  if (!said.empty()) {
    write_all(real_stderr(), " (the library said: ", 20);
    write_all(real_stderr(), said.data(), said.size());
    write_all(real_stderr(), ")", 1);
  }
  write_all(real_stderr(), "\n", 1);
}

namespace {

void on_signal(int sig) {
  if (g_in_step) {
    write_all(real_stderr(), g_ending, std::strlen(g_ending));
    const char* name = sig == SIGABRT ? " (aborted)\n" : " (crashed)\n";
    write_all(real_stderr(), name, std::strlen(name));
  } else {
    const char* text = sig == SIGABRT ? "morva-stt: aborted\n" : "morva-stt: crashed\n";
    write_all(real_stderr(), text, std::strlen(text));
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

LibraryStep::LibraryStep(const std::string& what, bool quiet) {
  std::snprintf(g_ending, sizeof g_ending, "morva-stt: the library ended the program while %.*s",
                static_cast<int>(what.size()), what.data());
  g_in_step = true;
  if (!quiet) return;
  std::fflush(stderr);
  g_capture = memfd_create("library-output", MFD_CLOEXEC);
  if (g_capture < 0) return;
  g_saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(g_capture, STDERR_FILENO);
}

LibraryStep::~LibraryStep() {
  g_in_step = false;
  std::fflush(stderr);
  if (g_saved_stderr >= 0) {
    ::dup2(g_saved_stderr, STDERR_FILENO);
    ::close(g_saved_stderr);
    g_saved_stderr = -1;
  }
  if (g_capture >= 0) ::close(g_capture);
  g_capture = -1;
}

std::string LibraryStep::output() const {
  std::fflush(stderr);
  return tidy(captured());
}

std::string LibraryStep::explain(std::string_view message) const {
  std::string out(message);
  if (const std::string said = output(); !said.empty()) out += " (the library said: " + said + ")";
  return out;
}

void install_step_guard() {
  std::atexit([] { on_exit(); });
  std::signal(SIGABRT, on_signal);
  std::signal(SIGSEGV, on_signal);
  std::signal(SIGBUS, on_signal);
  std::signal(SIGFPE, on_signal);
}

void report(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(real_stderr(), line.data(), line.size());
}

}  // namespace morva

// The speech library ends the process with _Exit(-1) when a model does not have what it
// expects, which runs no exit handler. These definitions take the place of the C library's
// (the executable exports them, see CMakeLists.txt), say which step ended, and end the
// process as the C library would.
extern "C" [[noreturn]] void _Exit(int status) {
  morva::on_exit();
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
extern "C" [[noreturn]] void _exit(int status) { _Exit(status); }
