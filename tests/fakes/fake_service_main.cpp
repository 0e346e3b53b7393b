// vorn-fake-service: the fake web service as a program, for browser tests and by hand.
//
//   vorn-fake-service [--port N] [--routes FILE] [--https --ca-out FILE]
//
// Prints one line {"port":N,"baseUrl":"http://127.0.0.1:N"} when it serves, then serves
// until its standard input ends (or SIGINT/SIGTERM). Routes come from FILE and from
// POST /__fake/routes; GET /__fake/requests lists what was recorded, DELETE clears it
// (see fake_routes_json.h for the forms).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "tests/fakes/fake_routes_json.h"
#include "tests/fakes/fake_service.h"
#include "tests/fakes/test_pki.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;  // set by the signal handler only

void on_signal(int) { g_signalled = 1; }

int usage(const std::string& why) {
  std::cerr << "vorn-fake-service: " << why << "\n"
            << "usage: vorn-fake-service [--port N] [--routes FILE] [--https --ca-out FILE]\n";
  return 2;
}

// Waits until standard input ends or a signal arrives.
void wait_for_end() {
  char buffer[256];
  while (!g_signalled) {
    pollfd watch{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&watch, 1, 200);
    if (ready < 0) continue;
    if (ready == 0) continue;
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::fakes;
  FakeService::Options options;
  options.admin_routes = true;
  std::string routes_file, ca_out;
  bool https = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--port")
      options.port = static_cast<uint16_t>(std::stoi(value()));
    else if (arg == "--routes")
      routes_file = value();
    else if (arg == "--https")
      https = true;
    else if (arg == "--ca-out")
      ca_out = value();
    else
      return usage("unknown argument " + arg);
  }
  if (https) {
    if (ca_out.empty()) return usage("--https needs --ca-out");
    auto pki = make_test_pki();
    if (!pki) return usage(pki.error());
    std::ofstream(ca_out) << pki->ca_certificate_pem;
    options.tls = pki->server;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  auto service = FakeService::start(options);
  if (!service) return usage(service.error());
  if (!routes_file.empty()) {
    std::ifstream in(routes_file);
    std::stringstream text;
    text << in.rdbuf();
    auto routes = routes_from_json(text.str());
    if (!routes) return usage(routes.error());
    for (auto& route : *routes) (*service)->on(route.method, route.path, route.response);
  }
  std::cout << "{\"port\":" << (*service)->port() << ",\"baseUrl\":\"" << (*service)->base_url() << "\"}" << std::endl;
  wait_for_end();
  (*service)->stop();
  return 0;
}
