#pragma once
// What the GTK host's tests stand on: a private session bus with a fake notification
// server and a stub tray watcher, a default web browser that only records what it was
// asked to open, a hand-made table of pages, and waiting on conditions while the GTK
// loop turns.
#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/assets/asset_table.h"
#include "src/host/gtk/gtk_platform.h"
#include "tests/fakes/fake_notification_server.h"
#include "tests/support/eventually.h"

namespace vorn::testing {

// How long a wait of these tests may last: it only ends a hung test, and no machine,
// however loaded, reaches it while the awaited thing is on its way.
inline constexpr double kGuardSeconds = double(testing_tools::kEventuallyBound.count());

// Turns the default main context until `done` holds or `seconds` of real time pass (a
// guard against a hang, not a timer of the test). Answers whether `done` held.
bool wait_until(const std::function<bool()>& done, double seconds = kGuardSeconds);

// The GTK platform over `context`, set up as for a program named `program`.
Result<std::unique_ptr<host::Platform>> make_test_gtk_platform(const AppContext& context, const char* program);

// The web processes (WebKit's page processes) among the descendants of `root`, by pid.
std::vector<int> web_processes_under(int root);
// The one of `processes` that started last, or -1 for none.
int newest_process(const std::vector<int>& processes);
// Processor time (user and system) of a process so far, in seconds; -1 when it is gone.
double cpu_seconds(int pid);

// Owns the paths and Brotli streams that a hand-made table points into.
class PageTable {
 public:
  PageTable() = default;
  PageTable(const PageTable&) = delete;  // the entries point into this object
  PageTable& operator=(const PageTable&) = delete;
  PageTable& file(std::string path, std::string_view content);
  std::shared_ptr<const AssetTable> build() const;

 private:
  std::deque<std::string> paths_;  // deques: growing never moves what entries point to
  std::deque<std::vector<uint8_t>> bytes_;
  std::vector<AssetEntry> entries_;
};

// The toplevel GTK window with this title, or null.
GtkWindow* find_toplevel(std::string_view title);
// The first descendant of `widget` of the GType, or null.
GtkWidget* find_descendant(GtkWidget* widget, GType type);
// The atoms of the window's _NET_WM_STATE property on the X server.
std::vector<std::string> net_wm_state(GtkWindow* window);

struct ShownNotification {
  std::string app_name;
  std::string summary;
  std::string body;
};

// Services of a desktop session, on a private session bus that the process uses from
// now on: org.freedesktop.Notifications (records what it is shown) and a
// StatusNotifierWatcher (records the tray items that register). They answer on a thread
// of their own, so a blocking call from the UI thread gets its answer.
class FakeSession {
 public:
  // Starts a dbus-daemon of its own and points DBUS_SESSION_BUS_ADDRESS at it.
  static std::unique_ptr<FakeSession> start();
  ~FakeSession();

  std::vector<ShownNotification> notifications() const;
  // The notification server itself: capabilities, hanging.
  FakeNotificationServer& notification_server();
  // "<bus name><object path>" of every registered tray item.
  std::vector<std::string> tray_items() const;
  // A file manager (org.freedesktop.FileManager1) on the bus or not; none at start.
  void set_file_manager(bool present);
  // The addresses its ShowItems was given.
  std::vector<std::string> shown_items() const;

  struct Impl;

 private:
  explicit FakeSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A tray item on the session bus: "<bus name><object path>" as the watcher records it.
struct TrayItem {
  std::string bus_name;
  std::string path;
  static TrayItem parse(const std::string& registered);
};

// The newest tray item once more than `before` have registered on the session (the items
// of earlier tests stay); nothing when none came within `seconds`.
std::optional<TrayItem> newest_tray_item(const FakeSession& session, std::size_t before,
                                         double seconds = kGuardSeconds);

struct TrayEntry {
  int id = 0;  // the exported menu's own id of the entry
  std::string label;
};

// The labelled entries of a tray item's exported menu (com.canonical.dbusmenu), depth
// first, read without blocking the loop; empty when it cannot be read in time.
std::vector<TrayEntry> read_tray_menu(const TrayItem& item);
// A text property of the item (org.kde.StatusNotifierItem), or "" when unreadable.
std::string tray_property(const TrayItem& item, const char* name);
// Clicks an entry of the exported menu, as the tray host does.
bool click_tray_entry(const TrayItem& item, int entry_id);

// A desktop file registered as the default handler of http, https and folders that
// writes each address it is given to `record` (one per line).
void install_recording_browser(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                               const std::filesystem::path& record);

}  // namespace vorn::testing
