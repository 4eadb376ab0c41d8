// The texts of read failures, as the reader and the argument reader report them.
#include <charconv>

#include "wire/detail/reader.h"

namespace qm::wire::detail {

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

namespace {

// "<head>: <found>, expected <expected>"
std::string mismatch_text(std::string_view head, std::string_view found, std::string_view expected) {
  std::string out(head);
  out += ": ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

// "<head> field `<key>`"
std::string field_text(std::string_view head, std::string_view key) {
  std::string out(head);
  out += " field `";
  out += key;
  out += '`';
  return out;
}

}  // namespace

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return mismatch_text("invalid type", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return mismatch_text("invalid value", found, expected);
}

std::string missing_field_text(std::string_view key) {
  return field_text("missing", key);
}

std::string duplicate_field_text(std::string_view key) {
  return field_text("duplicate", key);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  out += expected;
  return out;
}

}  // namespace qm::wire::detail
