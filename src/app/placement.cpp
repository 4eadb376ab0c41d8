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

}  // namespace

PanelPosition tray_panel_position(const shell::IconRect& icon, std::optional<double> scale,
                                  std::optional<PanelSize> outer,
                                  const std::optional<shell::Monitor>& monitor) {
  const double s = scale.value_or(kFallbackScale);
  double ix = icon.x, iy = icon.y, iw = icon.width, ih = icon.height;
  if (icon.logical) {
    ix *= s;
    iy *= s;
    iw *= s;
    ih *= s;
  }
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

  // The lower bound wins when the panel does not fit.
  x = std::min(std::max(x, mx + kMonitorMargin),
               std::max(mx + mw - ww - kMonitorMargin, mx + kMonitorMargin));
  y = std::min(std::max(y, my + kMonitorMargin),
               std::max(my + mh - wh - kMonitorMargin, my + kMonitorMargin));
  return {to_i32(x), to_i32(y)};
}

}  // namespace qm::app
