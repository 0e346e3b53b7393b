// A stand-in for the installed program in the installer's test: it verifies a signed
// package, installs it beside its own version folder and relaunches into it, as the
// program's install command does.
//
//   update-install-probe install PACKAGE SIGNATURE_FILE PUBKEY VERSION [STOP_AFTER_ENTRIES | too-long]
//   update-install-probe runs          (prints "runs": the version is usable)
//   update-install-probe --version     (as the installer's check of a new version asks)
//   update-install-probe exec-with-child PROGRAM [ARGS...]
//
// With STOP_AFTER_ENTRIES the process kills itself after writing that many entries; with
// "too-long" it relaunches with an argument longer than exec takes, so that the exec fails.
// exec-with-child leaves a child behind as the web view's processes are left at a relaunch:
// it starts a child that ends when a pipe to this process closes, prints the child's pid and
// replaces itself with PROGRAM (the exec closes the pipe).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/update_manager/installer.h"
#include "src/update_manager/minisign.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::update_manager;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "runs" || mode == "--version") {
    std::printf("runs\n");
    return 0;
  }
  if (mode == "exec-with-child" && argc > 2) {
    int link[2];
    if (::pipe2(link, O_CLOEXEC) != 0) return refuse("pipe");
    pid_t child = ::fork();
    if (child == 0) {
      ::close(link[1]);
      char byte;
      while (::read(link[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(link[0]);
    std::printf("%d\n", int(child));
    std::fflush(stdout);
    ::execv(argv[2], argv + 2);
    return refuse("exec failed");
  }
  if (mode != "install" || argc < 6)
    return refuse("usage: update-install-probe install PACKAGE SIG PUBKEY VERSION [N]");
  std::string package = read_file(argv[2]);
  if (auto verified = verify_package(argv[4], read_file(argv[3]), package); !verified) return refuse(verified.error());
  auto executable = running_executable();
  if (!executable) return refuse(executable.error());
  auto installation = locate_installation(*executable);
  if (!installation) return refuse(installation.error());
  InstallHooks hooks;
  std::string last = argc > 6 ? argv[6] : "";
  int stop_after = !last.empty() && last != "too-long" ? std::stoi(last) : 0;
  int written = 0;
  if (stop_after > 0)
    hooks.after_entry = [&](const TarEntry&) {
      if (++written == stop_after) ::raise(SIGKILL);
    };
  auto installed = install_release(*installation, package, argv[5], hooks);
  if (!installed) return refuse(installed.error());
  std::vector<std::string> arguments = {"relaunched", "by", "the", "installer"};
  if (last == "too-long") arguments.push_back(std::string(200'000, 'x'));  // past exec's limit for one argument
  auto started = relaunch(*installation, *installed, arguments);
  return refuse(started.error());
}
