#pragma once
// The fixture of the GTK host's tests: an App on the GTK platform with a small table of
// pages whose script reports to the test through the command "report", on the
// process-wide desktop of the tests (X display, private session bus, recording browser).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/host/app.h"
#include "tests/integration/gtk_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/socket_folder.h"

namespace vorn::host::gtk_test {

namespace fs = std::filesystem;

// The process-wide desktop of these tests: the X display named by VORN_TEST_DISPLAY,
// private XDG folders, a private session bus with its fake services and a recording
// default browser. Without VORN_TEST_DISPLAY every test skips.
struct Desktop {
  bool ready = false;
  fs::path root;
  fs::path opened;  // what the default browser was asked to open, one address a line
  // XDG_RUNTIME_DIR, where the programs' sockets go.
  std::optional<testing_tools::SocketFolder> runtime;
  std::unique_ptr<testing::FakeSession> session;
};
Desktop& desktop();

struct Report {
  std::string window;
  std::string step;
  Json value;
};

class GtkHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The program's commands of the test pages.
  bool handle(Invocation& call, Reply& reply);
  std::shared_ptr<Window> open(const std::string& label, const std::string& title, bool visible = true);
  const Report* find_report(const std::string& window, const std::string& step) const;
  // The value the page of `window` reported for `step`, once it has.
  Json await_report(const std::string& window, const std::string& step);
  bool logged(std::string_view text);

  testing_tools::LogCapture log_capture;  // first in, last out: it sees the App's end too
  fs::path dir;
  testing::PageTable pages;
  std::unique_ptr<App> app;
  std::vector<Report> reports;
};

}  // namespace vorn::host::gtk_test
