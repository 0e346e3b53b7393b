#pragma once
// The default window icon: the picture the shell gives every window created without
// an icon of its own.
#include <cstdint>
#include <vector>

namespace vorn {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom

  bool operator==(const WindowIcon&) const = default;
};

// 16 x 16 pixels (1,024 bytes): the program's mark, a light "v" on a dark rounded
// square. Drawn when the program is compiled, so start-up decodes no picture.
WindowIcon default_window_icon();

}  // namespace vorn
