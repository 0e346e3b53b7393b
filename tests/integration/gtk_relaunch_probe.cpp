// The relaunch of an update as the GTK host makes it, for the update test: a window with a
// web view (whose page brings up the web engine's processes, children of this process),
// then the relaunch into PROGRAM exactly as an installed update does it.
//
//   gtk-relaunch-probe PROGRAM
//
// Prints one line with the pids of its children just before the relaunch.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/update_manager/installer.h"

namespace {

std::string children_of_this_process() {
  std::string pids;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    char state = 0;
    long parent = 0;
    if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
        parent == getpid())
      pids += std::string(pids.empty() ? "" : " ") + entry->d_name;
  }
  if (proc) closedir(proc);
  return pids;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer program) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("%s\n", children_of_this_process().c_str());
  std::fflush(stdout);
  using namespace vorn::update_manager;
  Installation installation{std::filesystem::path(static_cast<const char*>(program)).parent_path(), "program"};
  InstalledRelease installed{static_cast<const char*>(program), "versions/unused"};
  auto failed = relaunch(installation, installed, {});
  std::fprintf(stderr, "%s\n", failed.error().c_str());
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), argv[1]);
  webkit_web_view_load_html(view, "<p>page</p>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
