#include "app/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::app {
namespace {

double at_least(double v, double lo) {
  return std::isnan(v) ? lo : std::max(v, lo);
}

int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

shell::IconRect physical(const shell::IconRect& icon, std::optional<double> scale) {
  if (!icon.logical) return icon;
  const double s = scale.value_or(kFallbackScale);
  return {false, icon.x * s, icon.y * s, icon.width * s, icon.height * s};
}

// The lower bound wins when the window does not fit.
double clamp_into(double v, double start, double length, double size) {
  return std::min(std::max(v, start + kMonitorMargin),
                  std::max(start + length - size - kMonitorMargin, start + kMonitorMargin));
}

// Where a window may go on the monitor: its work area when the desktop gives one that overlaps
// it, so a panel's reserved space stays free; else the monitor's full bounds.
struct Area {
  double x, y, width, height;
};
Area usable(const shell::Monitor& m) {
  const Area full{static_cast<double>(m.position.x), static_cast<double>(m.position.y),
                  static_cast<double>(m.size.width), static_cast<double>(m.size.height)};
  if (!m.work_area) return full;
  const auto& w = *m.work_area;
  const double left = std::max(full.x, static_cast<double>(w.position.x));
  const double top = std::max(full.y, static_cast<double>(w.position.y));
  const double right = std::min(full.x + full.width, w.position.x + static_cast<double>(w.size.width));
  const double bottom = std::min(full.y + full.height, w.position.y + static_cast<double>(w.size.height));
  if (right <= left || bottom <= top) return full;
  return {left, top, right - left, bottom - top};
}

}  // namespace

PanelPosition tray_panel_position(const shell::IconRect& icon, std::optional<double> scale,
                                  std::optional<PanelSize> outer,
                                  const std::optional<shell::Monitor>& monitor) {
  const auto p = physical(icon, scale);
  const double ix = p.x, iy = p.y, iw = p.width, ih = p.height;
  const PanelSize size = outer.value_or(kFallbackPanelSize);
  const double ww = size.width, wh = size.height;

  double x = 0, y = 0;
  if (!monitor) {
    x = at_least(ix + iw / 2 - ww / 2, kMonitorMargin);
    y = at_least(iy + ih + kIconGap, kMonitorMargin);
    return {to_i32(x), to_i32(y)};
  }

  const double mx = monitor->position.x, my = monitor->position.y;
  const double mw = monitor->size.width, mh = monitor->size.height;
  const double d_top = std::max(iy - my, 0.0);
  const double d_bottom = std::max((my + mh) - (iy + ih), 0.0);
  const double d_left = std::max(ix - mx, 0.0);
  const double d_right = std::max((mx + mw) - (ix + iw), 0.0);

  if (std::min({d_top, d_left, d_right}) >= d_bottom) {  // icon at the bottom edge: above it
    x = ix + iw / 2 - ww / 2;
    y = iy - wh - kIconGap;
  } else if (std::min(d_top, d_right) >= d_left) {  // left edge: right of it
    x = ix + iw + kIconGap;
    y = iy + ih / 2 - wh / 2;
  } else if (d_top >= d_right) {  // right edge: left of it
    x = ix - ww - kIconGap;
    y = iy + ih / 2 - wh / 2;
  } else {  // top edge: below it
    x = ix + iw / 2 - ww / 2;
    y = iy + ih + kIconGap;
  }

  const auto area = usable(*monitor);
  return {to_i32(clamp_into(x, area.x, area.width, ww)), to_i32(clamp_into(y, area.y, area.height, wh))};
}

std::optional<shell::Monitor> monitor_of_icon(const shell::IconRect& icon, std::optional<double> scale,
                                              const std::vector<shell::Monitor>& monitors) {
  const auto p = physical(icon, scale);
  const double cx = p.x + p.width / 2, cy = p.y + p.height / 2;
  std::optional<shell::Monitor> nearest;
  double best = std::numeric_limits<double>::infinity();
  for (const auto& m : monitors) {
    // How far the centre lies outside the monitor on each axis; zero inside it.
    const double left = m.position.x, top = m.position.y;
    const double dx = std::max({left - cx, cx - (left + m.size.width), 0.0});
    const double dy = std::max({top - cy, cy - (top + m.size.height), 0.0});
    const double d = std::hypot(dx, dy);
    if (d < best) {
      best = d;
      nearest = m;
    }
  }
  return nearest;
}

PanelPosition keep_inside(PanelPosition at, PanelSize outer, const shell::Monitor& monitor) {
  const auto area = usable(monitor);
  return {to_i32(clamp_into(at.x, area.x, area.width, outer.width)),
          to_i32(clamp_into(at.y, area.y, area.height, outer.height))};
}

}  // namespace qm::app
