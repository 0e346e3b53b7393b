#pragma once
// Drives the program without a display: JSON lines on standard input, JSON lines on
// standard output, one object a line, in the order things happen. The protocol is in
// docs/devshell.md.
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/core/large_buffer.h"
#include "src/host/app.h"
#include "src/host/headless/headless_platform.h"

namespace vorn::host {

class Devshell final : public AppObserver {
 public:
  // Writes to `out`; the platform and app must outlive the devshell.
  Devshell(HeadlessPlatform& platform, std::FILE* out);
  ~Devshell() {
    stop_input();
    // A capture still reading after its second (a child holds standard error open) is let
    // go: it uses only the output it shares, never this devshell.
    if (!finish_stderr()) stderr_thread_.detach();
  }

  // Starts reading `in` on a thread of the runtime's task group (the App's, which must
  // outlive the reading); each line is handled on the UI thread. At the end of input the
  // program quits at once with exit code 0 (a forced quit). Once.
  void start(std::FILE* in);
  // Stops the reading and waits until its thread is done with this devshell.
  void stop_input();

  // Writes {"log": line} for each line of standard error: call once, before anything
  // else writes there.
  void capture_stderr();
  // Before the process ends: lets the capture write the lines still on their way (a log
  // line written just before the quit would otherwise be lost), for at most a second.
  // False when the capture is still reading then (a child holds standard error open).
  bool finish_stderr();

  void event_sent(const std::string& event, const std::string& target, const Json& payload) override;
  void window_created(const std::string& label) override;
  void window_destroyed(const std::string& label) override;

  // One input line (UI thread). Public for tests.
  // Takes the line: large byte arguments are decoded out of it in place.
  void handle_line(GrowingText line);
  void handle_line(std::string_view line) { handle_line(GrowingText(line)); }

 private:
  void write(const Json& message);
  void read_input(std::FILE* in, int wake);
  void handle_call(const Json& id, const Json& request, std::vector<Bytes> lifted);
  void handle_show(const Json& id, const std::string& what);

  // Where the lines go, shared with the standard-error capture, which may outlive this
  // devshell: one line at a time, whole.
  struct Output {
    explicit Output(std::FILE* to) : file(to) {}
    std::FILE* file;
    std::mutex mutex;
    // One line of JSON text as it stands (a reply written as text), its newline added.
    void write_line(std::string line);
  };

  HeadlessPlatform& platform_;
  std::shared_ptr<Output> out_;
  int wake_[2] = {-1, -1};  // the pipe that stops the reading
  std::future<void> input_done_;
  std::thread stderr_thread_;
  std::future<void> stderr_done_;
  // The argument of the line being handled that nests too deep, if any. UI thread.
  std::optional<std::string> too_deep_;
  std::vector<json::RepeatedKey> repeated_;  // of the line being handled
};

}  // namespace vorn::host
