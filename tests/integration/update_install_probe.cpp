// A stand-in for the installed program in the installer's test: it verifies a signed
// package, installs it beside its own version folder and relaunches into it, as the
// program's install command does.
//
//   update-install-probe install PACKAGE SIGNATURE_FILE PUBKEY VERSION [STOP_AFTER_ENTRIES]
//   update-install-probe runs          (prints "runs": the version is usable)
//
// With STOP_AFTER_ENTRIES the process kills itself after writing that many entries.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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
  if (mode == "runs") {
    std::printf("runs\n");
    return 0;
  }
  if (mode != "install" || argc < 6) return refuse("usage: update-install-probe install PACKAGE SIG PUBKEY VERSION [N]");
  std::string package = read_file(argv[2]);
  if (auto verified = verify_package(argv[4], read_file(argv[3]), package); !verified) return refuse(verified.error());
  auto executable = running_executable();
  if (!executable) return refuse(executable.error());
  auto installation = locate_installation(*executable);
  if (!installation) return refuse(installation.error());
  InstallHooks hooks;
  int stop_after = argc > 6 ? std::stoi(argv[6]) : 0;
  int written = 0;
  if (stop_after > 0)
    hooks.after_entry = [&](const TarEntry&) {
      if (++written == stop_after) ::raise(SIGKILL);
    };
  auto installed = install_release(*installation, package, argv[5], hooks);
  if (!installed) return refuse(installed.error());
  auto started = relaunch(*installation, {"relaunched", "by", "the", "installer"});
  return refuse(started.error());
}
