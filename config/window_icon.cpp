#include "config/window_icon.h"

#include <array>
#include <cstddef>

namespace vorn {
namespace {

constexpr int kSide = 16;
constexpr int kCornerRadius = 3;
// The windows' text colour as the tile, their background colour as the mark.
constexpr std::array<std::uint8_t, 4> kTile = {0x1c, 0x1c, 0x1c, 0xff};
constexpr std::array<std::uint8_t, 4> kMark = {0xf7, 0xf6, 0xf4, 0xff};

constexpr bool inside_rounded_square(int x, int y) {
  // Distance to the nearest corner centre decides only inside the corner boxes.
  int cx = x < kCornerRadius ? kCornerRadius : (x > kSide - 1 - kCornerRadius ? kSide - 1 - kCornerRadius : x);
  int cy = y < kCornerRadius ? kCornerRadius : (y > kSide - 1 - kCornerRadius ? kSide - 1 - kCornerRadius : y);
  int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

// Squared distance from the pixel centre to the segment (ax,ay)-(bx,by).
constexpr double distance_squared(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  double t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return dx * dx + dy * dy;
}

constexpr bool on_mark(int x, int y) {
  double px = x + 0.5, py = y + 0.5;
  constexpr double kHalfStroke = 1.1;
  return distance_squared(px, py, 4.0, 4.0, 8.0, 12.0) <= kHalfStroke * kHalfStroke ||
         distance_squared(px, py, 12.0, 4.0, 8.0, 12.0) <= kHalfStroke * kHalfStroke;
}

constexpr std::array<std::uint8_t, kSide * kSide * 4> draw_icon() {
  std::array<std::uint8_t, kSide * kSide * 4> pixels{};
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      if (!inside_rounded_square(x, y)) continue;  // stays transparent
      const auto& colour = on_mark(x, y) ? kMark : kTile;
      for (std::size_t c = 0; c < 4; ++c) pixels[(static_cast<std::size_t>(y) * kSide + x) * 4 + c] = colour[c];
    }
  }
  return pixels;
}

constexpr auto kIconPixels = draw_icon();
static_assert(kIconPixels.size() == 1024);

}  // namespace

WindowIcon default_window_icon() {
  return WindowIcon{kSide, kSide, std::vector<std::uint8_t>(kIconPixels.begin(), kIconPixels.end())};
}

}  // namespace vorn
