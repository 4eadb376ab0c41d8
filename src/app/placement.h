#pragma once
// Where the tray panel goes next to the tray icon: a pure function of what the window system
// reports, so every rule can be checked with a table.
#include <cstdint>
#include <optional>
#include <vector>

#include "shell/shell.h"

namespace qm::app {

struct PanelSize {
  double width = 0, height = 0;
};

struct PanelPosition {
  int32_t x = 0, y = 0;
  friend bool operator==(const PanelPosition&, const PanelPosition&) = default;
};

inline constexpr double kFallbackScale = 1.0;
inline constexpr PanelSize kFallbackPanelSize{340, 628};
inline constexpr double kIconGap = 4;
inline constexpr double kMonitorMargin = 8;

// Each input that could not be read is none and gets its fallback. The panel goes on the side
// of the icon that faces away from the nearest monitor edge, then is clamped into the monitor's
// work area (its full bounds where it has none): never into the space a panel reserves.
PanelPosition tray_panel_position(const shell::IconRect& icon, std::optional<double> scale,
                                  std::optional<PanelSize> outer,
                                  const std::optional<shell::Monitor>& monitor);

// The monitor that holds the icon's centre, else the one nearest to it; none when there is none.
// The icon in physical pixels, a logical one scaled by `scale` (the fallback when none).
std::optional<shell::Monitor> monitor_of_icon(const shell::IconRect& icon, std::optional<double> scale,
                                              const std::vector<shell::Monitor>& monitors);

// A window at `at` with `outer` moved into the monitor's work area with the margin, as the
// placement clamps.
PanelPosition keep_inside(PanelPosition at, PanelSize outer, const shell::Monitor& monitor);

}  // namespace qm::app
