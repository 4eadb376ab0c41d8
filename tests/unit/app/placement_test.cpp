#include "app/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm::app {
namespace {

shell::Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  return shell::Monitor{"m", {x, y}, {w, h}, 1.0};
}
shell::IconRect phys(double x, double y, double w, double h) {
  return {false, x, y, w, h};
}
shell::IconRect logical(double x, double y, double w, double h) {
  return {true, x, y, w, h};
}

struct Case {
  const char* name;
  shell::IconRect icon;
  std::optional<double> scale;
  std::optional<PanelSize> outer;
  std::optional<shell::Monitor> monitor;
  PanelPosition expected;
};

TEST(TrayPanelPosition, Table) {
  const PanelSize panel{324, 628};
  const auto full_hd = monitor(0, 0, 1920, 1080);
  const Case cases[] = {
      // Icon at the bottom right of the screen: above it, clamped to the right margin.
      {"bottom bar", phys(1800, 1040, 24, 40), 1.0, panel, full_hd, {1588, 408}},
      {"bottom bar, no monitor", phys(1800, 1040, 24, 40), 1.0, panel, std::nullopt, {1650, 1084}},
      // Top bar: below the icon.
      {"top bar", phys(1000, 0, 24, 24), 1.0, panel, full_hd, {850, 28}},
      // Left edge: right of the icon, vertically centred on it.
      {"left bar", phys(0, 500, 32, 32), 1.0, panel, full_hd, {36, 202}},
      // Right edge: left of the icon.
      {"right bar", phys(1888, 500, 32, 32), 1.0, panel, full_hd, {1560, 202}},
      // Ties: all four distances equal goes above the icon.
      {"tie all equal",
       phys(480, 480, 40, 40),
       1.0,
       PanelSize{100, 100},
       monitor(0, 0, 1000, 1000),
       {450, 376}},
      // Left equal to top (bottom larger): right of the icon.
      {"tie left vs top",
       phys(100, 100, 40, 40),
       1.0,
       PanelSize{100, 100},
       monitor(0, 0, 1000, 1000),
       {144, 70}},
      // Right equal to top, both smaller than left and bottom: left of the icon.
      {"tie right vs top",
       phys(860, 100, 40, 40),
       1.0,
       PanelSize{100, 100},
       monitor(0, 0, 1000, 1000),
       {756, 70}},
      // A panel taller than the monitor minus the margins starts at my + 8; wider at mx + 8.
      {"too tall", phys(1800, 1040, 24, 40), 1.0, PanelSize{324, 2000}, full_hd, {1588, 8}},
      {"too wide", phys(1800, 1040, 24, 40), 1.0, PanelSize{3000, 628}, full_hd, {8, 408}},
      // An icon outside the monitor: distances of 0 to the crossed edges, clamp keeps it inside.
      {"icon below the monitor", phys(1800, 1200, 24, 40), 1.0, panel, full_hd, {1588, 444}},
      // Logical icon rectangles are scaled; the gap and margin are not.
      {"logical at 1.5", logical(1200, 693, 16, 27), 1.5, PanelSize{486, 942}, full_hd, {1426, 94}},
      // Fallbacks: scale 1.0, outer size 340 x 628.
      {"no scale, no size", logical(1800, 1040, 24, 40), std::nullopt, std::nullopt, full_hd, {1572, 408}},
      // No monitor: at least the margin.
      {"no monitor, near origin", phys(0, -50, 10, 10), 1.0, panel, std::nullopt, {8, 8}},
      // A monitor that is not at the origin.
      {"second monitor", phys(3800, 1040, 24, 40), 1.0, panel, monitor(1920, 0, 1920, 1080), {3508, 408}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_panel_position(c.icon, c.scale, c.outer, c.monitor), c.expected) << c.name;
  }
}

TEST(TrayPanelPosition, RoundsHalvesAwayFromZeroAndSaturates) {
  // x = 100.5 + 0 - 0 → 101 (no monitor: the max with 8 keeps it).
  EXPECT_EQ(tray_panel_position(phys(100.5, 10, 0, 0), 1.0, PanelSize{0, 0}, std::nullopt),
            (PanelPosition{101, 14}));
  const double huge = 1e12;
  EXPECT_EQ(tray_panel_position(phys(huge, huge, 0, 0), 1.0, PanelSize{0, 0}, std::nullopt),
            (PanelPosition{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Not a number: the margin without a monitor, 0 after the clamp with one.
  EXPECT_EQ(tray_panel_position(phys(nan, nan, 0, 0), 1.0, PanelSize{0, 0}, std::nullopt),
            (PanelPosition{8, 8}));
  EXPECT_EQ(tray_panel_position(phys(nan, nan, 0, 0), 1.0, PanelSize{0, 0}, monitor(0, 0, 100, 100)),
            (PanelPosition{0, 0}));
}

// Two monitors side by side, the right one scaled: the icon's centre picks the monitor, an icon
// outside every monitor goes to the nearest one.
TEST(MonitorOfIcon, HoldsOrIsNearestToTheIconCentre) {
  const auto left = monitor(0, 0, 1920, 1080);
  const auto right = monitor(1920, -200, 3840, 2160);
  const std::vector<shell::Monitor> both{left, right};
  const struct {
    const char* name;
    shell::IconRect icon;
    std::optional<double> scale;
    std::optional<shell::Monitor> expected;
  } cases[] = {
      {"on the left", phys(1800, 1040, 24, 40), 1.0, left},
      {"on the right", phys(5700, 1900, 24, 40), 1.0, right},
      {"centre across the seam goes by the centre", phys(1910, 500, 24, 24), 1.0, right},
      {"logical, scaled onto the right", logical(1000, 500, 12, 20), 2.0, right},
      {"below both, nearer the left", phys(900, 1500, 24, 40), 1.0, left},
      {"far right of both", phys(9000, 0, 24, 40), 1.0, right},
  };
  for (const auto& c : cases) {
    const auto got = monitor_of_icon(c.icon, c.scale, both);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->position, c.expected->position) << c.name;
  }
  EXPECT_FALSE(monitor_of_icon(phys(0, 0, 1, 1), 1.0, {}));
}

shell::Monitor with_work_area(shell::Monitor m, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  m.work_area = shell::PhysicalRect{{x, y}, {w, h}};
  return m;
}

// The panels' reserved space stays free: the side is still chosen by the monitor's edges (the
// icon sits in the panel, outside the work area), the clamp keeps inside the work area.
TEST(TrayPanelPosition, KeepsOutOfThePanelsReservedSpace) {
  const PanelSize panel{324, 628};
  const auto full_hd = monitor(0, 0, 1920, 1080);
  const Case cases[] = {
      // lxqt-panel's 40 px bottom panel: the click on its icon at (1850, 1060) would put the
      // panel's lower edge at 1056, inside the panel.
      {"bottom panel",
       phys(1850, 1060, 0, 0),
       1.0,
       panel,
       with_work_area(full_hd, 0, 0, 1920, 1040),
       {1588, 404}},
      // mate-panel: a top panel and a bottom one, the click in the top one.
      {"top panel", phys(1000, 12, 0, 0), 1.0, panel, with_work_area(full_hd, 0, 24, 1920, 992), {838, 32}},
      {"left panel", phys(20, 500, 0, 0), 1.0, panel, with_work_area(full_hd, 48, 0, 1872, 1080), {56, 186}},
      // A work area reaching past the monitor (one rectangle for two monitors) counts only inside.
      {"work area wider than the monitor",
       phys(1850, 1060, 0, 0),
       1.0,
       panel,
       with_work_area(full_hd, -1920, 0, 3840, 1040),
       {1588, 404}},
      // One that misses the monitor says nothing about it: the full bounds.
      {"work area elsewhere",
       phys(1850, 1060, 0, 0),
       1.0,
       panel,
       with_work_area(full_hd, 1920, 0, 1920, 1040),
       {1588, 428}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray_panel_position(c.icon, c.scale, c.outer, c.monitor), c.expected) << c.name;
  EXPECT_EQ(keep_inside({1588, 428}, panel, with_work_area(full_hd, 0, 0, 1920, 1040)),
            (PanelPosition{1588, 404}));
}

TEST(KeepInside, ClampsIntoTheMonitorWithTheMargin) {
  const auto m = monitor(1920, 0, 1920, 1080);
  EXPECT_EQ(keep_inside({2000, 660}, PanelSize{324, 553}, m), (PanelPosition{2000, 519}));
  EXPECT_EQ(keep_inside({1000, -40}, PanelSize{324, 553}, m), (PanelPosition{1928, 8}));
  EXPECT_EQ(keep_inside({2000, 100}, PanelSize{324, 553}, m), (PanelPosition{2000, 100}));
  // Taller than the monitor: its top edge stays on the screen.
  EXPECT_EQ(keep_inside({2000, 300}, PanelSize{324, 1130}, m), (PanelPosition{2000, 8}));
}

}  // namespace
}  // namespace qm::app
