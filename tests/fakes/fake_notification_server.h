#pragma once
// A fake desktop notification server (org.freedesktop.Notifications) on a private
// session bus, for tests of anything that shows notifications: it records what it is
// sent, answers GetCapabilities with a list the test chooses, and can hang (hold every
// call unanswered) to show that the caller does not wait on it.
//
// The server answers on a thread of its own, so a caller on any thread, also one that
// blocks, gets its answers. All members are thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace vorn::testing {

struct ReceivedNotification {
  uint32_t id = 0;  // the id the server answered (or will answer, when held)
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  int32_t expire_timeout = -1;
};

class FakeNotificationServer {
 public:
  struct Options {
    std::vector<std::string> capabilities = {"body"};
    // Every call is held without an answer until set_hanging(false) or the server stops.
    bool hanging = false;
    // Notify is answered with the error a bus gives for a name nobody owns, as when no
    // notification service runs.
    bool refusing = false;
  };

  // Starts a private session bus of its own (a dbus-daemon) and points the process's
  // DBUS_SESSION_BUS_ADDRESS at it, then serves on it. Throws when the bus or the name
  // cannot be had.
  static std::unique_ptr<FakeNotificationServer> start(Options options);
  static std::unique_ptr<FakeNotificationServer> start() { return start(Options{}); }
  // Serves on an existing bus, given by its address; the bus stays the caller's.
  static std::unique_ptr<FakeNotificationServer> start_on(const std::string& bus_address, Options options);
  // Held calls are answered with an error; a bus of its own is taken down.
  ~FakeNotificationServer();

  std::string bus_address() const;

  // What Notify calls arrived, in order (held ones too).
  std::vector<ReceivedNotification> notifications() const;
  // How many times GetCapabilities was asked.
  int capability_requests() const;
  // Calls held unanswered while hanging.
  size_t held_calls() const;

  void set_capabilities(std::vector<std::string> capabilities);
  // Hangs from now on, or stops hanging and answers every held call.
  void set_hanging(bool hanging);
  void set_refusing(bool refusing);

  // Blocks the calling thread until `count` notifications arrived (or held calls are
  // held), or the guard of real time passes; answers whether they did. For threads that
  // need not turn a main loop meanwhile.
  bool wait_for_notifications(size_t count, std::chrono::milliseconds guard = testing_tools::kEventuallyBound) const;
  bool wait_for_held(size_t count, std::chrono::milliseconds guard = testing_tools::kEventuallyBound) const;

  struct Impl;

 private:
  explicit FakeNotificationServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::testing
