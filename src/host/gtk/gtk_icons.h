#pragma once
// The tray's two themed icons, carried in the program and written out once at start-up
// into a folder on the icon theme's search path (the tray host reads them by name).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"

namespace vorn::host::gtk {

struct EmbeddedIcon {
  std::string_view name;  // the themed icon name, e.g. "vorn-tray-dark"
  std::span<const unsigned char> png;
};

// "vorn-tray-dark" (a bright glyph for a dark theme) and "vorn-tray-light".
const std::vector<EmbeddedIcon>& tray_icons();

// The logo of the About box: 1332 x 1160 pixels, 8-bit RGBA.
std::span<const unsigned char> about_logo_png();

// Writes every icon as "<dir>/<name>.png" (folder 0700, rewritten only when it differs)
// and adds `dir` to the default icon theme's search path. UI thread.
Status install_icons(const std::string& dir);

}  // namespace vorn::host::gtk
