#pragma once
// Plain value types shared by the host interfaces and their implementations.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vorn::host {

enum class Theme { kLight, kDark };

struct LogicalPosition {
  double x = 0, y = 0;
};
struct LogicalSize {
  double width = 0, height = 0;
};
struct PhysicalRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

struct PhysicalPoint {
  int32_t x = 0, y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

// Logical pixels in physical ones, as window placement counts them: rounded half away
// from zero, then saturated to 32 bits (NaN gives 0).
inline int32_t scaled_pixels(double logical, double scale) {
  double value = std::round(logical * scale);
  if (std::isnan(value)) return 0;
  if (value >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(value);
}

// Signed 32-bit placement arithmetic that wraps instead of overflowing.
inline int32_t wrap32(int64_t value) { return int32_t(uint32_t(uint64_t(value))); }

// A monitor as the desktop reports it: its rectangle in physical pixels and the scale
// factor that turns logical pixels into physical ones.
struct Monitor {
  PhysicalRect rect;
  double scale_factor = 1.0;
};

// How a window is created. Sizes and positions are logical pixels; the host applies
// the monitor's scale.
struct WindowOptions {
  std::string label;
  std::string route = "/";  // the part after "#", e.g. "/settings" or "/waveform?auto=1"
  std::optional<std::string> title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalPosition> position;
  std::optional<std::string> background_color;  // "#RRGGBB", opaque
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool center = false;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  // The application menu is shown as the menu bar of decorated windows unless removed; the
  // window grows by the bar, its inner size stays.
  bool app_menu = true;
  // False asks the web view not to slow the page down while the window is hidden,
  // covered or not in front (the recorder's timers must run at full rate); such a page
  // also gets a web process of its own where the host shares one among the others.
  bool background_throttling = true;
  // A web process of the page's own, which ends with its window, where the host shares one
  // among the others: what a large page took from the engine goes back when it closes.
  bool own_process = false;
};

// One event of one window, handed to the window's handler on the UI thread.
struct WindowEvent {
  enum class Kind {
    kResized,
    kMoved,
    kCloseRequested,
    kDestroyed,
    kFocused,
    kScaleFactorChanged,
    kDragDrop,
    kThemeChanged,
    // The window's page ended and no page took its place (a browser tab of the headless
    // host's pages closed): the window stays unless its handler ends it. The desktop host,
    // whose pages live and die with their windows, never sends it.
    kPageEnded,
  };
  Kind kind;
  bool focused = false;         // kFocused
  Theme theme = Theme::kLight;  // kThemeChanged
  // kCloseRequested: the handler sets this to keep the window open.
  bool prevent_close = false;
};

}  // namespace vorn::host
