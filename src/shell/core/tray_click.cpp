#include "shell/detail/tray_click.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "shell/detail/rounding.h"

namespace qm::shell::detail {
namespace {

// How far from the pointer a host may put the point of a click on its icon: about an icon's size.
constexpr double kNearIcon = 64;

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

std::vector<PhysicalRect> outside_work_area(const PhysicalRect& monitor, const PhysicalRect& work) {
  std::vector<PhysicalRect> out;
  const int64_t mx = monitor.position.x, my = monitor.position.y;
  const int64_t mr = mx + monitor.size.width, mb = my + monitor.size.height;
  const int64_t wx = std::clamp<int64_t>(work.position.x, mx, mr),
                wy = std::clamp<int64_t>(work.position.y, my, mb);
  const int64_t wr = std::clamp<int64_t>(work.position.x + int64_t{work.size.width}, wx, mr);
  const int64_t wb = std::clamp<int64_t>(work.position.y + int64_t{work.size.height}, wy, mb);
  if (wr <= wx || wb <= wy) return out;  // no work area on this monitor: nothing to tell
  auto add = [&](int64_t x, int64_t y, int64_t r, int64_t b) {
    if (r > x && b > y)
      out.push_back({{static_cast<int32_t>(x), static_cast<int32_t>(y)},
                     {static_cast<uint32_t>(r - x), static_cast<uint32_t>(b - y)}});
  };
  add(mx, my, mr, wy);  // above
  add(mx, wb, mr, mb);  // below
  add(mx, wy, wx, wb);  // left of it
  add(wr, wy, mr, wb);  // right of it
  return out;
}

}  // namespace qm::shell::detail
