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

namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Byte length of the UTF-8 sequence that starts with `lead`; a stray byte counts as one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n)
    pos = std::min(text.size(), pos + sequence_length(static_cast<unsigned char>(text[pos])));
  return text.substr(0, pos);
}

std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

}  // namespace qm::presence::detail
