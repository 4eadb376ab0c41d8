#pragma once
// Where a tray host's click happened, in physical pixels. Hosts differ in the unit of the point
// they send with Activate: some send physical pixels, others their own logical ones.
#include <optional>

#include "shell/shell.h"

namespace qm::shell::detail {

// The host's point (x, y) in an unknown unit; the pointer as the display server had it at the
// click, in physical pixels (none when it could not be read); the display's scale factor. When
// the host's point, read in either unit, lies near the pointer, the click came from the pointer
// and its own position is the answer, whatever the host's unit. Otherwise (a click from the
// keyboard, or a host that sends the icon's corner) the point is taken as physical.
PhysicalPosition click_point(double x, double y, std::optional<PhysicalPosition> pointer, double scale);

}  // namespace qm::shell::detail
