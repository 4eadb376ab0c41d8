#pragma once
// Page coordinates are doubles; the window system's are integers.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qm::shell::detail {

// The nearest integer, held to the type's range; NaN counts as 0.
inline int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}
inline uint32_t to_u32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0));
}

}  // namespace qm::shell::detail
