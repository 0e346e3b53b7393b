/*
 * Opens addresses and paths with the desktop's default application and points out items in the
 * file manager. Paths are made absolute and turned into file URIs, so open_url and open_path share
 * launch_uri. reveal_item asks the file manager over D-Bus first and falls back to open_path on
 * the containing folder. The D-Bus call is synchronous, and failures come back as a Status.
 */
#include <gio/gio.h>

#include <filesystem>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/host/gtk/gerror.h"
#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_facilities.h"

namespace vorn::host::gtk {

namespace {

// How long the file manager may take to answer before the folder is opened instead.
constexpr int kShowItemsTimeoutMs = 5000;

Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return fail(take_gerror(fmt::format("open {}", uri), error));
  return ok();
}

std::string file_uri(const std::string& path) {
  Owned<GFile> file(g_file_new_for_path(path.c_str()));
  Owned<gchar> uri(g_file_get_uri(file.get()));
  return uri.get();
}

// The file manager's own call (org.freedesktop.FileManager1.ShowItems).
Status show_items(const std::string& uri) {
  GError* error = nullptr;
  Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return fail(take_gerror("session bus", error));
  const gchar* uris[] = {uri.c_str(), nullptr};
  Owned<GVariant> answer(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                     "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error));
  if (!answer) return fail(take_gerror("show item", error));
  return ok();
}

}  // namespace

Status GtkOpener::open_url(const std::string& url) {
  // An address without a scheme, such as "notes/today", is refused before GIO is asked to launch
  // it.
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return fail(fmt::format("open {}: not an address", url));
  return launch_uri(url);
}

Status GtkOpener::open_path(const std::string& path) {
  if (path.empty()) return fail("open: empty path");
  std::error_code error;
  // A relative path is resolved against the current directory, since a file URI has to be
  // absolute.
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return fail(fmt::format("open {}: {}", path, error_message(error)));
  return launch_uri(file_uri(absolute.string()));
}

Status GtkOpener::reveal_item(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error || !std::filesystem::exists(absolute, error))
    return fail(fmt::format("reveal {}: no such file or folder", path));
  // The error text is dropped, as a failure or a timeout only selects the fallback: for
  // "/tmp/a/b.txt" that opens "/tmp/a".
  if (show_items(file_uri(absolute.string()))) return ok();
  // No file manager answers on the bus: open the folder that holds the item.
  return open_path(absolute.parent_path().string());
}

}  // namespace vorn::host::gtk
