// The byte-level reader: strings, literals, numbers, skipped values and the failures with their
// positions.
#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "common/text.h"
#include "wire/detail/reader.h"

namespace qm::wire::detail {

namespace {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Decides, for a number that a double cannot hold, whether it is too large (true) or too small.
bool overflows(const char* start, const char* end) {
  const char* p = start;
  if (*p == '-') ++p;
  long long magnitude = 0;
  bool found = false;
  while (p < end && is_digit(*p)) {
    if (!found && *p != '0') {
      found = true;
      magnitude = 0;
    } else if (found) {
      ++magnitude;
    }
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    long long j = 0;
    while (p < end && is_digit(*p)) {
      if (!found && *p != '0') {
        found = true;
        magnitude = -(j + 1);
      }
      ++j;
      ++p;
    }
  }
  long long exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    while (p < end && is_digit(*p)) {
      if (exp < 1000000000) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (neg) exp = -exp;
  }
  return magnitude + exp >= 0;
}

}  // namespace

bool DocReader::fail_at(std::size_t index, std::string text) {
  error_ = std::move(text);
  error_index_ = index;
  return false;
}

bool DocReader::fail_peek(std::string text) {
  const auto len = static_cast<std::size_t>(end_ - begin_);
  return fail_at(std::min(len, static_cast<std::size_t>(p_ - begin_) + 1), std::move(text));
}

bool DocReader::fail_here(std::string text) {
  return fail_at(static_cast<std::size_t>(p_ - begin_), std::move(text));
}

std::string DocReader::error_with_position() const {
  const std::string_view before(begin_, error_index_);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto line =
      1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return error_ + " at line " + std::to_string(line) + " column " + std::to_string(error_index_ - line_start);
}

bool DocReader::parse_hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_peek("EOF while parsing a string");
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = text::hex_value(*p_);
    if (d < 0) return fail_peek("invalid escape");
    v = v << 4 | static_cast<std::uint32_t>(d);
    ++p_;
  }
  out = v;
  return true;
}

bool DocReader::parse_escape(std::string& out) {
  // p_ is just past the backslash.
  if (p_ == end_) return fail_peek("EOF while parsing a string");
  const char c = *p_++;
  switch (c) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      --p_;
      return fail_peek("invalid escape");
  }
  std::uint32_t n = 0;
  if (!parse_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    text::append_utf8(out, n);
    return true;
  }
  if (p_ == end_) return fail_peek("EOF while parsing a string");
  if (*p_ != '\\') return fail_peek("unexpected end of hex escape");
  ++p_;
  if (p_ == end_) return fail_peek("EOF while parsing a string");
  if (*p_ != 'u') return fail_peek("unexpected end of hex escape");
  ++p_;
  std::uint32_t n2 = 0;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  text::append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00));
  return true;
}

bool DocReader::parse_str_slow(const char* start, std::string_view& out) {
  if (!parse_str_tail(start, scratch_)) return false;
  out = scratch_;
  return true;
}

bool DocReader::parse_str_tail(const char* start, std::string& out) {
  // p_ stands at the first byte that needs attention; [start, p_) is plain.
  out.assign(start, p_);
  const char* run = p_;
  for (;;) {
    p_ = scan_plain(p_);
    if (p_ == end_) return fail_peek("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, p_);
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      const std::size_t n = text::utf8_length(p_, end_);
      if (n == 0) return fail_peek("invalid unicode code point");
      p_ += n;
      continue;
    }
    if (c == '\\') {
      out.append(run, p_);
      ++p_;
      if (!parse_escape(out)) return false;
      run = p_;
      continue;
    }
    return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool DocReader::skip_escape() {
  if (p_ == end_) return fail_peek("EOF while parsing a string");
  const char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint32_t ignored = 0;
      return parse_hex4(ignored);
    }
    default:
      --p_;
      return fail_peek("invalid escape");
  }
}

bool DocReader::skip_string() {
  // Only escapes and raw control characters are checked: skipped texts are never decoded.
  ++p_;
  for (;;) {
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
    if (p_ == end_) return fail_peek("EOF while parsing a string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!skip_escape()) return false;
      continue;
    }
    return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool DocReader::parse_literal(const char* rest, std::size_t n) {
  ++p_;
  for (std::size_t i = 0; i < n; ++i) {
    if (p_ == end_) return fail_peek("EOF while parsing a value");
    if (*p_ != rest[i]) return fail_peek("expected ident");
    ++p_;
  }
  return true;
}

bool DocReader::parse_bool(bool& out) {
  if (*p_ == 't') {
    out = true;
    return parse_literal("rue", 3);
  }
  out = false;
  return parse_literal("alse", 4);
}

bool DocReader::parse_null() {
  return parse_literal("ull", 3);
}

bool DocReader::parse_number(Number& out, NumberUse use) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !is_digit(*p_)) return fail_peek("invalid number");
  std::uint64_t value = 0;
  bool big = false;  // beyond the 64-bit integers: read as a double
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else {
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!big) {
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          big = true;
        } else {
          value = value * 10 + d;
        }
      }
      ++p_;
    }
  }
  bool is_float = big;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::unsigned_int;
      out.u = value;
      return true;
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (value != 0 && value <= min_magnitude) {
      out.kind = Number::Kind::negative_int;
      out.i = value == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(value);
      return true;
    }
    // "-0" and integers below the signed range are floating-point numbers.
  }
  out.kind = Number::Kind::floating;
  if (use == NumberUse::skip) return true;
  double d = 0.0;
  const auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(start, p_)) return fail_here("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  out.f = d;
  return true;
}

bool DocReader::fail_object_end() {
  return fail_peek(p_ == end_ ? "EOF while parsing an object" : "expected `,` or `}`");
}

bool DocReader::fail_list_end() {
  return fail_peek(p_ == end_ ? "EOF while parsing a list" : "expected `,` or `]`");
}

namespace {

// Open containers of a skipped value, one bit each (1 = object); grows without limit.
class BitStack {
 public:
  void push(bool object) {
    const std::size_t word = size_ / 64;
    if (word >= 4 && word - 4 >= heap_.size()) heap_.push_back(0);
    std::uint64_t& w = word < 4 ? small_[word] : heap_[word - 4];
    const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
    w = object ? (w | bit) : (w & ~bit);
    ++size_;
  }
  void pop() { --size_; }
  bool empty() const { return size_ == 0; }
  bool top_is_object() const {
    const std::size_t i = size_ - 1;
    const std::size_t word = i / 64;
    const std::uint64_t w = word < 4 ? small_[word] : heap_[word - 4];
    return (w >> (i % 64)) & 1;
  }

 private:
  std::uint64_t small_[4] = {};
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
};

}  // namespace

bool DocReader::skip_scalar() {
  switch (peek()) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 't':
      return parse_literal("rue", 3);
    case 'f':
      return parse_literal("alse", 4);
    case 'n':
      return parse_literal("ull", 3);
    default:
      if (at_number()) {
        Number ignored;
        // A skipped number is never converted, so its size is no failure.
        return parse_number(ignored, NumberUse::skip);
      }
      return fail_peek("expected value");
  }
}

bool DocReader::skip_nested() {
  BitStack open;
  for (;;) {
    // A value starts here.
    skip_ws();
    switch (peek()) {
      case '[':
        ++p_;
        skip_ws();
        if (peek() == ']') {
          ++p_;
          break;
        }
        if (at_end()) return fail_peek("EOF while parsing a list");
        open.push(false);
        continue;
      case '{':
        ++p_;
        skip_ws();
        if (peek() == '}') {
          ++p_;
          break;
        }
        if (at_end()) return fail_peek("EOF while parsing an object");
        if (peek() != '"') return fail_peek("key must be a string");
        if (!skip_string() || !parse_colon()) return false;
        open.push(true);
        continue;
      case '"':
        if (!skip_string()) return false;
        break;
      default:
        if (!skip_scalar()) return false;
    }
    // A value ended: close what ends with it, or move on to the next element or member.
    for (;;) {
      if (open.empty()) return true;
      skip_ws();
      const int c = peek();
      if (open.top_is_object()) {
        if (c == '}') {
          ++p_;
          open.pop();
          continue;
        }
        if (c != ',') return fail_object_end();
        ++p_;
        skip_ws();
        if (peek() == '}') return fail_peek("trailing comma");
        if (at_end()) return fail_peek("EOF while parsing a value");
        if (peek() != '"') return fail_peek("key must be a string");
        if (!skip_string() || !parse_colon()) return false;
        break;
      }
      if (c == ']') {
        ++p_;
        open.pop();
        continue;
      }
      if (c != ',') return fail_list_end();
      ++p_;
      skip_ws();
      if (peek() == ']') return fail_peek("trailing comma");
      break;
    }
  }
}

bool DocReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      if (!parse_null()) return false;
      found = "null";
      break;
    case 't':
    case 'f': {
      bool b = false;
      if (!parse_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      std::string_view s;
      if (!parse_str(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      return fail_peek(invalid_type_text("sequence", expected));
    case '{':
      return fail_peek(invalid_type_text("map", expected));
    default:
      if (at_number()) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe_number(n);
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here(invalid_type_text(found, expected));
}

}  // namespace qm::wire::detail
