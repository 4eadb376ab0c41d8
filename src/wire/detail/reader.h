#pragma once
// The byte-level reader behind read_document: one pass over the input, no generic value for
// records, keys matched as views into the input. Failures are kept in the reader (text and byte
// offset); the line and column are worked out only when a failure is reported.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::wire::detail {

inline constexpr int max_depth = 127;

// A number as written: integers keep their class, anything else is a double.
struct Number {
  enum class Kind : std::uint8_t { unsigned_int, negative_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Descriptions of a found value, as used in "invalid type" and "invalid value".
std::string describe_string(std::string_view text);
std::string describe_float(double value);
std::string describe_number(const Number& n);
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string invalid_length_text(std::size_t length, std::string_view expected);

class DocReader {
 public:
  explicit DocReader(std::string_view input)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  // A number starts here ('-' or a digit).
  bool at_number() const {
    const int c = peek();
    return c == '-' || (c >= '0' && c <= '9');
  }
  void advance() { ++p_; }
  bool at_end() const { return p_ == end_; }

  [[gnu::always_inline]] void skip_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++p_;
    }
  }

  // Failures. fail_peek names the byte the reader looks at, fail_here the byte before it.
  bool fail_peek(std::string text);
  bool fail_here(std::string text);
  const std::string& error_text() const { return error_; }
  // The failure text with " at line {} column {}".
  std::string error_with_position() const;

  // Depth of records, lists and generic containers; skipped values do not count.
  bool enter() {
    if (++depth_ > max_depth) return fail_peek("recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }

  // At '"': the decoded, validated text. The view points into the input or into a scratch
  // buffer that the next string overwrites.
  bool parse_str(std::string_view& out) {
    const char* start = ++p_;
    const char* q = scan_plain(start);
    if (q < end_ && *q == '"') {
      p_ = q + 1;
      out = std::string_view(start, static_cast<std::size_t>(q - start));
      return true;
    }
    p_ = q;
    return parse_str_slow(start, out);
  }
  // At '"': the decoded text straight into out.
  bool parse_text(std::string& out) {
    const char* start = ++p_;
    const char* q = scan_plain(start);
    if (q < end_ && *q == '"') {
      p_ = q + 1;
      out.assign(start, static_cast<std::size_t>(q - start));
      return true;
    }
    p_ = q;
    return parse_str_tail(start, out);
  }

  // At 't', 'f' or 'n'.
  bool parse_bool(bool& out);
  bool parse_null();
  // At '-' or a digit. A skipped number has only its syntax checked.
  enum class NumberUse : bool { skip, value };
  bool parse_number(Number& out, NumberUse use = NumberUse::value);
  // ':' after a key, with the whitespace before it.
  bool parse_colon() {
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    skip_ws();
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return fail_peek(p_ == end_ ? "EOF while parsing an object" : "expected `:`");
  }

  // Skips one value of any kind, checking its syntax, without recursion or depth limit.
  bool skip_value() {
    switch (peek()) {
      case '"':
        return skip_string();
      case '[':
      case '{':
        return skip_nested();
      default:
        return skip_scalar();
    }
  }
  // Reads one generic value (depth-limited).
  bool read_json(nlohmann::json& out);
  // Fails as a wrong type, describing the value the reader stands at.
  bool invalid_type(std::string_view expected);

  // Comma handling after a member or element; see record and list readers.
  bool fail_object_end();
  bool fail_list_end();

 private:
  // Advances over bytes that need no attention inside a string.
  const char* scan_plain(const char* q) const {
    while (end_ - q >= 8) {
      std::uint64_t w;
      std::memcpy(&w, q, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull;
      constexpr std::uint64_t high = 0x8080808080808080ull;
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t slash = w ^ (ones * '\\');
      // A byte is special when it is '"', '\\', below 0x20 or at or above 0x80.
      const std::uint64_t special =
          ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
      if (special & high) break;
      q += 8;
    }
    while (q < end_) {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++q;
    }
    return q;
  }
  bool parse_str_slow(const char* start, std::string_view& out);
  bool parse_str_tail(const char* start, std::string& out);
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint32_t& out);
  bool skip_string();
  bool skip_scalar();
  bool skip_nested();
  bool skip_escape();
  bool parse_literal(const char* rest, std::size_t n);
  // The parts of read_json, at '[', '{' and a number.
  bool read_json_list(nlohmann::json& out);
  bool read_json_object(nlohmann::json& out);
  bool read_json_number(nlohmann::json& out);
  bool fail_at(std::size_t index, std::string text);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string scratch_;
  std::string error_;
  std::size_t error_index_ = 0;
};

}  // namespace qm::wire::detail
