#pragma once
// The desktop facilities besides windows: tray, application menu, dialogs,
// notifications and the opener. Each has a real desktop implementation and a headless
// one that records what it was asked and answers from a script.
//
// Tray and menu operations run on the UI thread. Dialogs answer asynchronously, on the
// UI thread. Notifier and Opener may be called from any thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/result.h"

namespace vorn::host {

// What the About item shows.
struct AboutMetadata {
  std::string name;
  std::string version;
  std::optional<std::string> copyright;
  std::vector<std::string> authors;
};

// One entry of a tray or application menu. An item with `submenu` opens it; an item
// with `separator` set is a dividing line and has no id.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  std::string accelerator;        // e.g. "CmdOrCtrl+Q"; empty for none
  std::vector<MenuItem> submenu;  // a submenu when non-empty
  bool is_submenu = false;
  // A predefined item that the menu facility performs itself, shown with the facility's
  // own text; it has no id. Roles: "about", "services", "hide", "hide_others", "quit",
  // "close_window", "undo", "redo", "cut", "copy", "paste", "select_all", "fullscreen",
  // "minimize", "maximize".
  std::string predefined;
  std::optional<AboutMetadata> about;  // the "about" role's metadata

  static MenuItem item(std::string id, std::string text, bool enabled = true) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    return m;
  }
  static MenuItem divider() {
    MenuItem m;
    m.separator = true;
    return m;
  }
  static MenuItem standard(std::string role) {
    MenuItem m;
    m.predefined = std::move(role);
    return m;
  }
  static MenuItem sub(std::string text, std::vector<MenuItem> items) {
    MenuItem m;
    m.text = std::move(text);
    m.submenu = std::move(items);
    m.is_submenu = true;
    return m;
  }
};

using MenuHandler = std::function<void(const std::string& item_id)>;

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_menu(std::vector<MenuItem> items) = 0;
  // The text beside the icon (where the desktop shows one).
  virtual Status set_title(std::string title) = 0;
  virtual Status set_tooltip(std::string tooltip) = 0;
  // A themed icon name (e.g. "vorn-tray-dark") or a path to a PNG.
  virtual Status set_icon(std::string icon) = 0;
  virtual void on_menu_event(MenuHandler handler) = 0;
};

class AppMenu {
 public:
  virtual ~AppMenu() = default;
  virtual Status set_menu(std::vector<MenuItem> items) = 0;
  virtual void on_menu_event(MenuHandler handler) = 0;
};

struct FolderDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = true;
  bool multiple = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(std::string title, std::string text, std::function<void()> done) = 0;
  virtual void confirm(std::string title, std::string text, std::function<void(bool)> done) = 0;
  // Answers the chosen path, or nothing when the user cancelled.
  virtual void pick_folder(FolderDialogOptions options, std::function<void(std::optional<std::string>)> done) = 0;
};

struct Notification {
  std::string title;
  std::string body;
  // Told, on the UI thread, the desktop's own error text when the notification fails after
  // notify has answered (no session bus, no notification service, a refusal); the caller
  // then writes its line. Without it the host writes a line of its own.
  std::function<void(const std::string& error)> on_failure;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the notification to the desktop without waiting for it: a slow or hung
  // notification service never holds the caller. A delivery that fails later goes to the
  // notification's on_failure, else is one line on standard error; what fails at once (no
  // way to send) is the answer.
  virtual Status notify(const Notification& notification) = 0;
  virtual bool permission_granted() const = 0;
  // What the notification service says it can show ("body", "body-markup", "actions",
  // ...): asked once and kept. Nothing until it has answered. Never blocks.
  virtual std::optional<std::vector<std::string>> capabilities() const = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an address (or a file path) with the system's default handler. Never runs a
  // shell: the address is handed over as one argument.
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_path(const std::string& path) = 0;
  // Shows the item selected in the file manager; falls back to opening its folder.
  virtual Status reveal_item(const std::string& path) = 0;
};

}  // namespace vorn::host
