#pragma once
// The one small text toolbox of the agent: UTF-8 decoding and checking, the character classes
// that trimming, logging and link checks test, ASCII case folding, trimming, hex digits and
// percent-decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::text {

// ---- UTF-8 ----

// Length of the well-formed UTF-8 sequence that starts at `p` (p < end), or 0 when none does:
// no overlong forms, no surrogates, nothing above U+10FFFF. Out of line on purpose: the wire
// reader's string loop stays small and only calls it for the rare byte above 0x7F.
std::size_t utf8_length(const char* p, const char* end);

// The same for the start of non-empty `s`, also giving the code point.
std::size_t utf8_decode(std::string_view s, std::uint32_t& cp);

// Whether `s` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view s);

// `bytes` as UTF-8, each maximal invalid subsequence replaced with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of the code point.
void append_utf8(std::string& out, std::uint32_t cp);

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count);

// The longest start of valid UTF-8 text within `max_bytes` that ends between characters.
std::string_view prefix_on_boundary(std::string_view s, std::size_t max_bytes);

// ---- character classes ----

// Unicode White_Space, the set that trimming uses.
inline bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Characters that change the direction of the text around them (the embeddings, overrides and
// isolates, the marks): they make a line read otherwise than it is stored.
inline bool is_bidi_control(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Characters that end a line for some reader beside the C0 ones: NEL, LINE and PARAGRAPH SEPARATOR.
inline bool is_line_separator(std::uint32_t cp) {
  return cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// ---- ASCII ----

inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only A-Z change; every other byte, UTF-8 included, stays.
std::string ascii_lower(std::string_view s);

// ---- trimming ----

// `s` without the characters of `set` at its start, its end, or both.
std::string_view trim_start(std::string_view s, std::string_view set = kAsciiSpace);
std::string_view trim_end(std::string_view s, std::string_view set = kAsciiSpace);
std::string_view trim(std::string_view s, std::string_view set = kAsciiSpace);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s);

// ---- hex and percent-encoding ----

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" followed by two hexadecimal digits becomes that byte; anything else, a "%" without
// two digits and "+" included, stays as written. The bytes need not be UTF-8.
std::string percent_decode(std::string_view s);

// Replaces every occurrence of `from` (not empty), left to right; replaced text is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace qm::text
