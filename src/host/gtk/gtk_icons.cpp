/*
 * Writes the embedded tray icons to a folder as PNG files, skipping those already there with the
 * same bytes, then lets the default icon theme find them.
 */
#include "src/host/gtk/gtk_icons.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/error.h"

namespace vorn::host::gtk {

namespace fs = std::filesystem;

namespace {

// A file that can't be opened counts as different, so it gets written. Bytes are compared unsigned
// because char may be signed: 0x89 read as -119 would never equal 137.
bool same_content(const fs::path& path, std::span<const unsigned char> bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return have.size() == bytes.size() &&
         std::equal(have.begin(), have.end(), bytes.begin(),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

}  // namespace

Status install_icons(const std::string& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  // A folder that already exists is no error.
  if (error) return fail(fmt::format("icons: create {}: {}", dir, error_message(error)));
  ::chmod(dir.c_str(), 0700);
  for (const EmbeddedIcon& icon : tray_icons()) {
    fs::path path = fs::path(dir) / fmt::format("{}.png", icon.name);
    if (same_content(path, icon.png)) continue;
    std::string bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
    // The first icon that fails ends the install, before the folder joins the search path.
    if (auto written = write_file_atomic(path, bytes); !written)
      return fail(fmt::format("icons: write {}: {}", path.string(), written.error()));
  }
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
  return ok();
}

}  // namespace vorn::host::gtk
