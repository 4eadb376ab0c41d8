#pragma once
// Where a tray host's click happened, in physical pixels. Hosts differ in the unit of the point
// they send with Activate: some send physical pixels, others their own logical ones, and some a
// point that is not the icon at all (mate-panel sends its own offset, such as (0,25)).
#include <optional>
#include <span>
#include <vector>

#include "shell/shell.h"

namespace qm::shell::detail {

// The host's point (x, y) in an unknown unit; the pointer as the display server had it at the
// click, in physical pixels (none when it could not be read); the display's scale factor; the
// areas the desktop's panels reserve, in physical pixels. When the host's point, read in either
// unit, lies near the pointer, the click came from the pointer and its own position is the
// answer, whatever the host's unit. A point far from the pointer is the icon only when it lies on
// a panel (a click from the keyboard): then that point. Any other point cannot be the icon and
// gives way to the pointer; without a pointer it is taken as physical.
PhysicalPosition click_point(double x, double y, std::optional<PhysicalPosition> pointer, double scale,
                             std::span<const PhysicalRect> panels = {});

// The parts of a monitor outside its work area, where the desktop's panels are: the strips along
// each edge that the work area leaves (none when it covers the monitor or lies outside it). On a
// Wayland session the panels are no X11 windows with struts for a program on Xwayland to read,
// but the compositor still publishes the work area they leave.
std::vector<PhysicalRect> outside_work_area(const PhysicalRect& monitor, const PhysicalRect& work);

}  // namespace qm::shell::detail
