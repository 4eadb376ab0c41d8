// Writing: escaped texts, numbers and generic values, compact or indented.
#include <charconv>
#include <cmath>
#include <string>

#include "wire/json.h"

namespace qm::wire::detail {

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
