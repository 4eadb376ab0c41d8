#include "shell/detail/tray_click.h"

#include <algorithm>
#include <cmath>

namespace qm::shell::detail {
namespace {

// How far from the pointer a host may put the point of a click on its icon: about an icon's size.
constexpr double kNearIcon = 64;

int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

}  // namespace

PhysicalPosition click_point(double x, double y, std::optional<PhysicalPosition> pointer, double scale,
                             std::span<const PhysicalRect> panels) {
  const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  if (pointer) {
    const double reach = kNearIcon * s;
    auto near = [&](double px, double py) {
      return std::abs(px - pointer->x) <= reach && std::abs(py - pointer->y) <= reach;
    };
    if (near(x, y) || near(x * s, y * s)) return *pointer;
  }
  auto on_panel = [&](double px, double py) {
    return std::any_of(panels.begin(), panels.end(),
                       [&](const PhysicalRect& r) { return r.contains(px, py); });
  };
  if (on_panel(x, y)) return {to_i32(x), to_i32(y)};
  if (on_panel(x * s, y * s)) return {to_i32(x * s), to_i32(y * s)};
  if (pointer) return *pointer;
  return {to_i32(x), to_i32(y)};
}

}  // namespace qm::shell::detail
