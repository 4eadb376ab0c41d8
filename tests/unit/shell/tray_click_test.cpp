#include "shell/detail/tray_click.h"

#include <gtest/gtest.h>

namespace qm::shell::detail {
namespace {

// A host's Activate point in either unit, the pointer at the click, the scale of the display.
TEST(ClickPoint, ThePointerWhereTheHostsPointIsNearItInEitherUnit) {
  const struct {
    const char* name;
    double x, y;
    std::optional<PhysicalPosition> pointer;
    double scale;
    PhysicalPosition expected;
  } cases[] = {
      {"physical point on a plain screen", 1880, 1063, PhysicalPosition{1881, 1064}, 1, {1881, 1064}},
      {"logical point on a doubled screen", 944, 524, PhysicalPosition{1889, 1049}, 2, {1889, 1049}},
      {"physical point on a doubled screen", 1889, 1049, PhysicalPosition{1889, 1049}, 2, {1889, 1049}},
      {"the icon's corner, an icon away", 1860, 1040, PhysicalPosition{1889, 1065}, 1, {1889, 1065}},
      // Not from the pointer (the keyboard, a test host): the point as it came, in physical pixels.
      {"pointer elsewhere", 1800, 1075, PhysicalPosition{10, 10}, 1, {1800, 1075}},
      {"pointer elsewhere on a doubled screen", 1800, 1075, PhysicalPosition{10, 10}, 2, {1800, 1075}},
      {"no pointer", 944, 524, std::nullopt, 2, {944, 524}},
      {"a scale that is no number", 944, 524, PhysicalPosition{10, 10}, 0, {944, 524}},
  };
  for (const auto& c : cases) EXPECT_EQ(click_point(c.x, c.y, c.pointer, c.scale), c.expected) << c.name;
}

}  // namespace
}  // namespace qm::shell::detail
