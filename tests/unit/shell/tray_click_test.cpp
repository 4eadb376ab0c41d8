#include "shell/detail/tray_click.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::shell::detail {
namespace {

// The panels of a 1920 x 1080 desktop: one along the top (24 px) and one along the bottom (40 px).
const std::vector<PhysicalRect> kTopAndBottom{{{0, 0}, {1920, 24}}, {{0, 1040}, {1920, 40}}};
// The same on a doubled screen.
const std::vector<PhysicalRect> kTopAndBottomDoubled{{{0, 0}, {3840, 48}}, {{0, 2080}, {3840, 80}}};

// A host's Activate point in either unit, the pointer at the click, the scale of the display, the
// panels' reserved areas.
TEST(ClickPoint, ThePointerUnlessTheHostsPointIsOnAPanelFarFromIt) {
  const struct {
    const char* name;
    double x, y;
    std::optional<PhysicalPosition> pointer;
    double scale;
    std::vector<PhysicalRect> panels;
    PhysicalPosition expected;
  } cases[] = {
      {"physical point on a plain screen", 1880, 1063, PhysicalPosition{1881, 1064}, 1, {}, {1881, 1064}},
      {"logical point on a doubled screen", 944, 524, PhysicalPosition{1889, 1049}, 2, {}, {1889, 1049}},
      {"physical point on a doubled screen", 1889, 1049, PhysicalPosition{1889, 1049}, 2, {}, {1889, 1049}},
      {"the icon's corner, an icon away", 1860, 1040, PhysicalPosition{1889, 1065}, 1, {}, {1889, 1065}},
      // Not from the pointer (the keyboard, a test host), on a panel: the point as it came.
      {"pointer elsewhere", 1800, 1075, PhysicalPosition{10, 10}, 1, kTopAndBottom, {1800, 1075}},
      {"pointer elsewhere on a doubled screen",
       1800,
       2100,
       PhysicalPosition{10, 10},
       2,
       kTopAndBottomDoubled,
       {1800, 2100}},
      {"pointer elsewhere, a logical point on a doubled screen",
       900,
       1060,
       PhysicalPosition{10, 10},
       2,
       kTopAndBottomDoubled,
       {1800, 2120}},
      // A point that cannot be the icon: mate-panel's (0,25), just below its top panel, while the
      // pointer is on the icon in the bottom panel.
      {"mate-panel's offset", 0, 25, PhysicalPosition{1850, 1060}, 1, kTopAndBottom, {1850, 1060}},
      {"far from the pointer, no panel reserves space",
       0,
       25,
       PhysicalPosition{1850, 1060},
       1,
       {},
       {1850, 1060}},
      {"off every panel on a doubled screen",
       0,
       50,
       PhysicalPosition{3700, 2120},
       2,
       kTopAndBottomDoubled,
       {3700, 2120}},
      {"no pointer", 944, 524, std::nullopt, 2, {}, {944, 524}},
      {"no pointer, on a panel", 1800, 1075, std::nullopt, 1, kTopAndBottom, {1800, 1075}},
      {"a scale that is no number, on a panel",
       944,
       1050,
       PhysicalPosition{10, 10},
       0,
       kTopAndBottom,
       {944, 1050}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(click_point(c.x, c.y, c.pointer, c.scale, c.panels), c.expected) << c.name;
}

// A 1920 x 1080 monitor (at an offset, as a second one is) and the work area its panels leave.
TEST(OutsideWorkArea, TheStripsAlongTheEdgesThatTheWorkAreaLeaves) {
  const PhysicalRect monitor{{1920, 0}, {1920, 1080}};
  const struct {
    const char* name;
    PhysicalRect work;
    std::vector<PhysicalRect> expected;
  } cases[] = {
      {"no panel", monitor, {}},
      {"a bottom panel (Plasma's)", {{1920, 0}, {1920, 1036}}, {{{1920, 1036}, {1920, 44}}}},
      {"a top bar (GNOME's)", {{1920, 32}, {1920, 1048}}, {{{1920, 0}, {1920, 32}}}},
      {"top and left panels",
       {{1968, 24}, {1872, 1056}},
       {{{1920, 0}, {1920, 24}}, {{1920, 24}, {48, 1056}}}},
      {"a right panel short of the bottom",
       {{1920, 0}, {1880, 1000}},
       {{{1920, 1000}, {1920, 80}}, {{3800, 0}, {40, 1000}}}},
      {"a work area reaching past the monitor", {{0, -10}, {5000, 2000}}, {}},
      {"a work area on another monitor", {{0, 0}, {1920, 1080}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_work_area(monitor, c.work), c.expected) << c.name;
}

}  // namespace
}  // namespace qm::shell::detail
