#include "presence/detail/rules.h"

#include <algorithm>

namespace qm::presence::detail {

std::uint32_t idle_whole_seconds(const Result<std::chrono::milliseconds>& idle) {
  if (!idle || idle->count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*idle).count();
  const auto max = static_cast<long long>(std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(secs > max ? max : secs);
}

std::optional<std::int64_t> wake_gap_seconds(std::optional<Clock::WallTime> previous, Clock::WallTime now) {
  if (!previous || now <= *previous) return std::nullopt;
  const auto gap = std::chrono::duration_cast<std::chrono::seconds>(now - *previous).count();
  if (gap < kMinWakeGapSeconds) return std::nullopt;
  return gap;
}

}  // namespace qm::presence::detail
