#include "presence/detail/rules.h"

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

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the UTF-8 sequence that starts with `lead`; a stray byte counts as one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Decodes the character at `pos`; malformed input decodes as one byte of U+FFFD.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t len = sequence_length(lead);
  if (len == 1 || pos + len > s.size()) return {lead < 0x80 ? char32_t(lead) : char32_t(0xFFFD), 1};
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(c)) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_at(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = begin;
  // Scan forward, remembering where the last non-space character ended.
  for (std::size_t pos = begin; pos < text.size();) {
    const auto d = decode_at(text, pos);
    pos += d.len;
    if (!is_white_space(d.cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += decode_at(text, pos).len;
  return text.substr(0, pos);
}

std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

}  // namespace qm::presence::detail
