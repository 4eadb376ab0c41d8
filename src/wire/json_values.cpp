// Generic values: read from a document, described and checked when they come as an IPC argument.
#include <utility>
#include <vector>

#include "wire/json.h"

namespace qm::wire::detail {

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
    case '[':
      return read_json_list(out);
    case '{':
      return read_json_object(out);
    default:
      if (at_number()) return read_json_number(out);
      return fail_peek("expected value");
  }
}

bool DocReader::read_json_list(nlohmann::json& out) {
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

bool DocReader::read_json_object(nlohmann::json& out) {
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

bool DocReader::read_json_number(nlohmann::json& out) {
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

}  // namespace qm::wire::detail

namespace qm::wire {

Result<nlohmann::json> read_value(std::string_view bytes) {
  return read_document<nlohmann::json>(bytes);
}

}  // namespace qm::wire
