#include "wire/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace qm::wire::detail {

// ---- descriptions and texts ----

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(text.size() + 9);
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string describe_float(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos && s.find("inf") == std::string::npos &&
      s.find("nan") == std::string::npos) {
    s += ".0";
  }
  return "floating point `" + s + "`";
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::negative_int:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating:
      break;
  }
  return describe_float(n.f);
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field_text(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field_text(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  out += expected;
  return out;
}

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

// ---- DocReader ----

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

bool DocReader::parse_number(Number& out, bool convert) {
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
  if (!convert) return true;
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
      if (peek() == '-' || is_digit(peek())) {
        Number ignored;
        // A skipped number is never converted, so its size is no failure.
        return parse_number(ignored, false);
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

bool DocReader::read_json(nlohmann::json& out) {
  switch (peek()) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      out = nullptr;
      return parse_null();
    case 't':
    case 'f': {
      bool b = false;
      if (!parse_bool(b)) return false;
      out = b;
      return true;
    }
    case '"': {
      std::string_view s;
      if (!parse_str(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++p_;
      out = nlohmann::json::array();
      skip_ws();
      if (peek() == ']') {
        ++p_;
        leave();
        return true;
      }
      if (at_end()) return fail_peek("EOF while parsing a list");
      for (;;) {
        out.push_back(nullptr);
        if (!read_json(out.back())) return false;
        skip_ws();
        const int c = peek();
        if (c == ']') {
          ++p_;
          leave();
          return true;
        }
        if (c != ',') return fail_list_end();
        ++p_;
        skip_ws();
        if (peek() == ']') return fail_peek("trailing comma");
      }
    }
    case '{': {
      if (!enter()) return false;
      ++p_;
      out = nlohmann::json::object();
      skip_ws();
      if (peek() == '}') {
        ++p_;
        leave();
        return true;
      }
      for (;;) {
        if (at_end()) return fail_peek("EOF while parsing an object");
        if (peek() != '"') return fail_peek("key must be a string");
        std::string_view k;
        if (!parse_str(k)) return false;
        // A repeated key keeps its last value.
        nlohmann::json& slot = out[std::string(k)];
        if (!parse_colon()) return false;
        skip_ws();
        if (!read_json(slot)) return false;
        skip_ws();
        const int c = peek();
        if (c == '}') {
          ++p_;
          leave();
          return true;
        }
        if (c != ',') return fail_object_end();
        ++p_;
        skip_ws();
        if (peek() == '}') return fail_peek("trailing comma");
        if (at_end()) return fail_peek("EOF while parsing a value");
      }
    }
    default:
      if (peek() == '-' || is_digit(peek())) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::unsigned_int:
            out = n.u;
            break;
          case Number::Kind::negative_int:
            out = n.i;
            break;
          case Number::Kind::floating:
            out = n.f;
            break;
        }
        return true;
      }
      return fail_peek("expected value");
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
      if (peek() == '-' || is_digit(peek())) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe_number(n);
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here(invalid_type_text(found, expected));
}

// ---- generic values read from an IPC argument ----

std::string describe_json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return "null";
    case T::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_float:
      return describe_float(v.get<double>());
    case T::string:
      return describe_string(v.get_ref<const std::string&>());
    case T::array:
    case T::binary:
      return "sequence";
    case T::object:
      return "map";
  }
  return "null";
}

bool within_depth(const nlohmann::json& v) {
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&v, 0}};
  while (!todo.empty()) {
    const auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    if (depth + 1 > max_depth) return false;
    for (const auto& child : *value) {
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

// ---- writing ----

void write_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(run, end);
  out += '"';
}

void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out += s;
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void newline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_json(std::string& out, const nlohmann::json& v, int level) {
  using T = nlohmann::json::value_t;
  const bool pretty = level >= 0;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case T::number_float:
      write_float(out, v.get<double>());
      return;
    case T::string:
      write_escaped(out, v.get_ref<const std::string&>());
      return;
    case T::binary: {
      out += '[';
      bool first = true;
      for (const auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, level + 1);
        write_json(out, e, pretty ? level + 1 : -1);
      }
      if (pretty) newline(out, level);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // The object type keeps its keys sorted by byte value.
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, level + 1);
        write_escaped(out, key);
        out += pretty ? ": " : ":";
        write_json(out, value, pretty ? level + 1 : -1);
      }
      if (pretty) newline(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace qm::wire::detail

namespace qm::wire {

Result<nlohmann::json> read_value(std::string_view bytes) {
  return read_document<nlohmann::json>(bytes);
}

}  // namespace qm::wire
