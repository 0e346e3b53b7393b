/*
 * Turns the GTK main loop for tests until a condition holds, builds tables of Brotli-compressed
 * pages, and reads back what GTK, the X server and /proc say about windows and processes. Pages go
 * in through PageTable::file, which compresses and keeps them, and build makes the asset table
 * from what was gathered. The process helpers work on /proc text alone: one walks the tree of
 * children, and two others parse the stat line of the pids they are given. The recording browser
 * is a shell script with the desktop file and the mimeapps.list that lead to it.
 */
#include "tests/integration/gtk_test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <brotli/encode.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace vorn::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<host::Platform>> make_test_gtk_platform(const AppContext& context, const char* program) {
  int argc = 1;
  std::string name = program;
  // A copy of the name, since argv needs writable characters. The array ends in null as main's
  // does, and it lives only until this function returns.
  char* args[] = {name.data(), nullptr};
  char** argv = args;
  return host::make_gtk_platform(argc, argv, context);
}

bool wait_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Wakes the loop now and then, so that the guard is looked at even when nothing happens.
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Asked once before the loop turns, so a condition that already holds returns true without
  // dispatching anything, even with a bound of 0 seconds.
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

PageTable& PageTable::file(std::string path, std::string_view content) {
  // Sized for the worst case. The encoder takes size as the room there is and leaves in it the
  // bytes it wrote, so the buffer is cut to that afterwards.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()));
  size_t size = out.size();
  if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const uint8_t*>(content.data()), &size, out.data()))
    throw std::runtime_error("brotli encoding failed");
  out.resize(size);
  // The entry is made from the kept copies, since both locals end with this call.
  const std::string& kept_path = paths_.emplace_back(std::move(path));
  const std::vector<uint8_t>& kept = bytes_.emplace_back(std::move(out));
  entries_.push_back({kept_path, kept});
  return *this;
}

std::shared_ptr<const AssetTable> PageTable::build() const {
  return std::make_shared<const AssetTable>(entries_, std::vector<std::string>{});
}

GtkWindow* find_toplevel(std::string_view title) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = toplevels; it && !found; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && title == t) found = GTK_WINDOW(it->data);
  }
  g_list_free(toplevels);
  return found;
}

// The widget itself counts as a match, and so does a type derived from the one asked for. The
// search goes depth first.
GtkWidget* find_descendant(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = find_descendant(GTK_WIDGET(it->data), type);
  g_list_free(children);
  return found;
}

std::vector<std::string> net_wm_state(GtkWindow* window) {
  std::vector<std::string> atoms;
  // A window that is not realized has no GdkWindow yet, and so no property to read.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return atoms;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  Atom property = XInternAtom(display, "_NET_WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), property, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    // Xlib hands over 32-bit property items as longs, which is the size of Atom, so the data can
    // be read as an array of them.
    auto* list = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display, list[i]);
      atoms.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return atoms;
}

void install_recording_browser(const fs::path& data_home, const fs::path& config_home, const fs::path& record) {
  fs::create_directories(data_home / "applications");
  fs::create_directories(config_home);
  fs::path script = data_home / "record-url";
  // The temporary stream closes at the end of the statement, so the script is complete before its
  // permissions change.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(data_home / "applications" / "vorn-recording-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\nNoDisplay=true\n";
  std::ofstream(config_home / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=vorn-recording-browser.desktop\n"
      << "x-scheme-handler/https=vorn-recording-browser.desktop\n"
      << "inode/directory=vorn-recording-browser.desktop\n";
}

}  // namespace vorn::testing

namespace vorn::testing {

namespace {

// A file that cannot be opened reads as "", so a process that ended in the meantime needs no
// special case.
std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

void collect_web_processes(int pid, std::vector<int>& out) {
  std::error_code ignored;
  // The kernel lists children by the thread that started them, so the list of each thread is read.
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ignored)) {
    std::istringstream children(read_proc((task.path() / "children").string()));
    for (int child; children >> child;) {
      // The kernel keeps 15 characters of the name: "WebKitWebProces".
      if (read_proc(fmt::format("/proc/{}/comm", child)).starts_with("WebKitWebProces")) out.push_back(child);
      // Goes down through every child, whatever its name, so a web process started by way of a
      // helper is found too.
      collect_web_processes(child, out);
    }
  }
}

}  // namespace

std::vector<int> web_processes_under(int root) {
  std::vector<int> out;
  collect_web_processes(root, out);
  return out;
}

int newest_process(const std::vector<int>& processes) {
  int newest = -1;
  unsigned long long newest_start = 0;
  for (int pid : processes) {
    std::string text = read_proc(fmt::format("/proc/{}/stat", pid));
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one. Two characters on begins field 3, the state.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 22 is the start time in clock ticks since boot. Of two equal times the later in the
    // list wins.
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22 && (newest < 0 || std::stoull(field) >= newest_start)) {
        newest = pid;
        newest_start = std::stoull(field);
      }
  }
  return newest;
}

double cpu_seconds(int pid) {
  std::string text = read_proc(fmt::format("/proc/{}/stat", pid));
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  // With 100 ticks a second, a utime of 150 and a stime of 50 give 2.0 seconds.
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace vorn::testing
