// vorn-fake-model-host: the model host as a program, for browser tests and by hand.
//
//   vorn-fake-model-host --lock-out FILE [--bytes N] [--folder DIR]
//
// Serves the speech and notes bundles of the program's lock over plain http on 127.0.0.1,
// each file N bytes long (default 262144), and writes the lock that pins them to FILE (point
// VORN_TEST_MODEL_LOCK at it). With --folder, each file is the one in DIR at the place the
// lock installs it (real model files, to try the companion with), read into memory. Prints one line
// {"port":N,"cdnBase":"http://127.0.0.1:N/models"} when it serves, then serves until its standard input ends (or
// SIGINT/SIGTERM).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "tests/fakes/model_host.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;  // set by the signal handler only

void on_signal(int) { g_signalled = 1; }

int usage(const std::string& why) {
  std::cerr << "vorn-fake-model-host: " << why << "\n"
            << "usage: vorn-fake-model-host --lock-out FILE [--bytes N] [--folder DIR]\n";
  return 2;
}

void wait_for_end() {
  char buffer[256];
  while (!g_signalled) {
    pollfd watch{STDIN_FILENO, POLLIN, 0};
    if (::poll(&watch, 1, 200) <= 0) continue;
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::fakes;
  std::string lock_out;
  std::size_t bytes = 256 * 1024;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--lock-out")
      lock_out = value, ++i;
    else if (arg == "--folder")
      folder = value, ++i;
    else if (arg == "--bytes")
      bytes = static_cast<std::size_t>(std::stoull(value)), ++i;
    else
      return usage("unknown argument " + arg);
  }
  if (lock_out.empty()) return usage("--lock-out is required");
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  auto host = ModelHost::start(false);
  if (!host) return usage(host.error());
  auto speech = lock_speech_bundles(bytes);
  auto notes = lock_notes_bundles(bytes);
  if (!folder.empty())
    for (auto* list : {&speech, &notes})
      for (auto& bundle : *list)
        for (auto& file : bundle.files) {
          const std::string path = folder + "/" + bundle.install_path + "/" + file.path;
          std::ifstream in(path, std::ios::binary);
          if (!in) return usage("cannot read " + path);
          file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
  for (const auto& bundle : speech) (*host)->serve(bundle);
  for (const auto& bundle : notes) (*host)->serve(bundle);
  std::ofstream(lock_out) << (*host)->lock_json(speech, notes);

  std::cout << "{\"port\":" << (*host)->service().port() << ",\"cdnBase\":\"" << (*host)->cdn_base() << "\"}"
            << std::endl;
  wait_for_end();
  return 0;
}
