#pragma once
// Generic reading and writing of declared records; included by wire/json.h only.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>
#include <utility>

#include "common/text.h"
#include "wire/detail/reader.h"

namespace qm::wire::detail {

template <class R>
constexpr bool omits_none() {
  if constexpr (requires { R::omit_none; }) {
    return R::omit_none;
  } else {
    return false;
  }
}

template <class R>
constexpr bool reads_sequence() {
  if constexpr (requires { R::reads_sequence; }) {
    return R::reads_sequence;
  } else {
    return false;
  }
}

template <class R>
struct Table {
  static constexpr auto fields = R::fields();
  static constexpr std::size_t size = std::tuple_size_v<decltype(fields)>;
  static_assert(size <= 64, "a record has at most 64 keys");
};

template <class R>
std::string struct_expectation() {
  std::string s = "struct ";
  s += R::wire_name;
  return s;
}

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "i64";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "i32";
  } else {
    static_assert(std::is_same_v<T, std::uint16_t>, "unsupported integer type");
    return "u16";
  }
}

// Length and first byte rule out nearly every other key before the bytes are compared.
[[gnu::always_inline]] inline bool same_key(std::string_view declared, std::string_view key) {
  return declared.size() == key.size() && !key.empty() && declared[0] == key[0] &&
         std::char_traits<char>::compare(declared.data() + 1, key.data() + 1, key.size() - 1) == 0;
}

// Index of the declared key, or -1.
template <class R>
int find_field(std::string_view key) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    int index = -1;
    (void)((same_key(std::get<I>(Table<R>::fields).key, key) ? (index = static_cast<int>(I), true) : false) ||
           ...);
    return index;
  }(std::make_index_sequence<Table<R>::size>{});
}

// Calls fn(field) for the declared key with this index.
template <class R, class Fn>
bool with_field(int index, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (ok = fn(std::get<I>(Table<R>::fields)), true) : false) || ...);
    return ok;
  }(std::make_index_sequence<Table<R>::size>{});
}

// The first required key that never occurred, in declaration order, or -1.
template <class R>
int first_missing(std::uint64_t seen) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    int index = -1;
    (void)((std::get<I>(Table<R>::fields).reading == Reading::required && !((seen >> I) & 1)
                ? (index = static_cast<int>(I), true)
                : false) ||
           ...);
    return index;
  }(std::make_index_sequence<Table<R>::size>{});
}

template <class R>
std::string_view key_at(int index) {
  std::string_view key;
  with_field<R>(index, [&](const auto& f) {
    key = f.key;
    return true;
  });
  return key;
}

// ======================= reading a document =======================

inline bool read_into(DocReader& r, std::string& out) {
  if (r.peek() == '"') return r.parse_text(out);
  return r.invalid_type("a string");
}

inline bool read_into(DocReader& r, bool& out) {
  const int c = r.peek();
  if (c == 't' || c == 'f') return r.parse_bool(out);
  return r.invalid_type("a boolean");
}

inline bool read_into(DocReader& r, nlohmann::json& out) {
  return r.read_json(out);
}

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
bool read_into(DocReader& r, T& out) {
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(int_name<T>());
  Number n;
  if (!r.parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::floating:
      return r.fail_here(invalid_type_text(describe_float(n.f), int_name<T>()));
    case Number::Kind::unsigned_int:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return r.fail_here(invalid_value_text(describe_number(n), int_name<T>()));
      }
      out = static_cast<T>(n.u);
      return true;
    case Number::Kind::negative_int:
      if constexpr (std::is_unsigned_v<T>) {
        return r.fail_here(invalid_value_text(describe_number(n), int_name<T>()));
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return r.fail_here(invalid_value_text(describe_number(n), int_name<T>()));
        }
        out = static_cast<T>(n.i);
        return true;
      }
  }
  return false;
}

template <class T>
bool read_into(DocReader& r, std::optional<T>& out);
template <class T>
bool read_into(DocReader& r, std::vector<T>& out);
template <Record R>
bool read_into(DocReader& r, R& out);

template <class T>
bool read_into(DocReader& r, std::optional<T>& out) {
  if (r.peek() == 'n') {
    out.reset();
    return r.parse_null();
  }
  return read_into(r, out.emplace());
}

template <class T>
bool read_into(DocReader& r, std::vector<T>& out) {
  if (r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  r.advance();
  r.skip_ws();
  if (r.peek() == ']') {
    r.advance();
    r.leave();
    return true;
  }
  if (r.at_end()) return r.fail_list_end();
  for (;;) {
    if (!read_into(r, out.emplace_back())) return false;
    r.skip_ws();
    const int c = r.peek();
    if (c == ']') {
      r.advance();
      r.leave();
      return true;
    }
    if (c != ',') return r.fail_list_end();
    r.advance();
    r.skip_ws();
    if (r.peek() == ']') return r.fail_peek("trailing comma");
  }
}

// One declared key's value, by the key's reading class.
template <class F, class M>
bool read_field(DocReader& r, const F&, M& m) {
  if constexpr (F::reading == Reading::keep_absent) {
    if (r.peek() == 'n') {
      m.emplace();  // present, null
      return r.parse_null();
    }
    return read_into(r, m.emplace().emplace());
  } else {
    return read_into(r, m);
  }
}

template <Record R>
bool read_record_sequence(DocReader& r, R& out) {
  // Values in declaration order; a short array leaves only keys with a default unset.
  if (!r.enter()) return false;
  r.advance();
  std::size_t count = 0;
  bool ended = false;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&](const auto& f) {
      if (!ended) {
        r.skip_ws();
        int c = r.peek();
        if (count > 0 && c != ']') {
          if (c != ',') return r.fail_list_end();
          r.advance();
          r.skip_ws();
          c = r.peek();
          if (c == ']') return r.fail_peek("trailing comma");
        }
        if (c == ']') {
          ended = true;
        } else {
          if (c == -1)
            return r.fail_peek(count == 0 ? "EOF while parsing a list" : "EOF while parsing a value");
          ++count;
          return read_field(r, f, out.*(f.member));
        }
      }
      if (std::decay_t<decltype(f)>::reading != Reading::defaulted) {
        return r.fail_here(invalid_length_text(
            count, struct_expectation<R>() + " with " + std::to_string(Table<R>::size) + " elements"));
      }
      return true;
    };
    return (one(std::get<I>(Table<R>::fields)) && ...);
  }(std::make_index_sequence<Table<R>::size>{});
  if (!ok) return false;
  r.skip_ws();
  if (r.peek() == ',') {
    r.advance();
    r.skip_ws();
    return r.fail_peek(r.peek() == ']' ? "trailing comma" : "trailing characters");
  }
  if (r.peek() != ']') return r.fail_list_end();
  r.advance();
  r.leave();
  return true;
}

template <Record R>
bool read_into(DocReader& r, R& out) {
  const int c = r.peek();
  if (c != '{') {
    if constexpr (reads_sequence<R>()) {
      if (c == '[') return read_record_sequence(r, out);
    }
    return r.invalid_type(struct_expectation<R>());
  }
  if (!r.enter()) return false;
  r.advance();
  std::uint64_t seen = 0;
  r.skip_ws();
  if (r.peek() != '}') {
    for (;;) {
      if (r.at_end()) return r.fail_peek("EOF while parsing an object");
      if (r.peek() != '"') return r.fail_peek("key must be a string");
      std::string_view key;
      if (!r.parse_str(key)) return false;
      const int index = find_field<R>(key);
      if (index >= 0 && ((seen >> index) & 1)) return r.fail_here(duplicate_field_text(key));
      if (!r.parse_colon()) return false;
      r.skip_ws();
      if (index < 0) {
        if (!r.skip_value()) return false;
      } else {
        seen |= std::uint64_t{1} << index;
        if (!with_field<R>(index, [&](const auto& f) { return read_field(r, f, out.*(f.member)); }))
          return false;
      }
      r.skip_ws();
      const int next = r.peek();
      if (next == '}') break;
      if (next != ',') return r.fail_object_end();
      r.advance();
      r.skip_ws();
      if (r.peek() == '}') return r.fail_peek("trailing comma");
      if (r.at_end()) return r.fail_peek("EOF while parsing a value");
    }
  }
  r.advance();
  r.leave();
  if (const int missing = first_missing<R>(seen); missing >= 0) {
    return r.fail_here(missing_field_text(key_at<R>(missing)));
  }
  return true;
}

// ======================= reading an IPC argument =======================

std::string describe_json(const nlohmann::json& v);

struct ArgReader {
  std::string error;
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fail(invalid_type_text(describe_json(v), expected));
  }
};

inline bool arg_into(ArgReader& r, const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return r.invalid_type(v, "a string");
  const auto& s = v.get_ref<const std::string&>();
  if (!text::is_valid_utf8(s)) return r.fail("invalid unicode code point");
  out = s;
  return true;
}

inline bool arg_into(ArgReader& r, const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return r.invalid_type(v, "a boolean");
  out = v.get<bool>();
  return true;
}

// Whether a generic value nests at most max_depth levels (checked without recursion).
bool within_depth(const nlohmann::json& v);

inline bool arg_into(ArgReader& r, const nlohmann::json& v, nlohmann::json& out) {
  // Copying is recursive, and read values nest at most max_depth levels.
  if (!within_depth(v)) return r.fail("recursion limit exceeded");
  out = v;
  return true;
}

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
bool arg_into(ArgReader& r, const nlohmann::json& v, T& out) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto u =
        v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return r.fail(invalid_value_text(describe_json(v), int_name<T>()));
    }
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      return r.fail(invalid_value_text(describe_json(v), int_name<T>()));
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return r.fail(invalid_value_text(describe_json(v), int_name<T>()));
      }
      out = static_cast<T>(i);
      return true;
    }
  }
  return r.invalid_type(v, int_name<T>());
}

template <class T>
bool arg_into(ArgReader& r, const nlohmann::json& v, std::optional<T>& out);
template <class T>
bool arg_into(ArgReader& r, const nlohmann::json& v, std::vector<T>& out);
template <Record R>
bool arg_into(ArgReader& r, const nlohmann::json& v, R& out);

template <class T>
bool arg_into(ArgReader& r, const nlohmann::json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return arg_into(r, v, out.emplace());
}

template <class T>
bool arg_into(ArgReader& r, const nlohmann::json& v, std::vector<T>& out) {
  if (!v.is_array()) return r.invalid_type(v, "a sequence");
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!arg_into(r, e, out.emplace_back())) return false;
  }
  return true;
}

template <class F, class M>
bool arg_field(ArgReader& r, const F&, const nlohmann::json& v, M& m) {
  if constexpr (F::reading == Reading::keep_absent) {
    if (v.is_null()) {
      m.emplace();
      return true;
    }
    return arg_into(r, v, m.emplace().emplace());
  } else {
    return arg_into(r, v, m);
  }
}

template <Record R>
bool arg_record_sequence(ArgReader& r, const nlohmann::json& v, R& out) {
  const std::size_t n = v.size();
  std::size_t i = 0;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&](const auto& f) {
      if (i < n) {
        const auto& e = v[i++];
        return arg_field(r, f, e, out.*(f.member));
      }
      if (std::decay_t<decltype(f)>::reading != Reading::defaulted) {
        return r.fail(invalid_length_text(
            n, struct_expectation<R>() + " with " + std::to_string(Table<R>::size) + " elements"));
      }
      return true;
    };
    return (one(std::get<I>(Table<R>::fields)) && ...);
  }(std::make_index_sequence<Table<R>::size>{});
  if (!ok) return false;
  if (n > Table<R>::size) return r.fail(invalid_length_text(n, "fewer elements in array"));
  return true;
}

template <Record R>
bool arg_into(ArgReader& r, const nlohmann::json& v, R& out) {
  if (!v.is_object()) {
    if constexpr (reads_sequence<R>()) {
      if (v.is_array()) return arg_record_sequence(r, v, out);
    }
    return r.invalid_type(v, struct_expectation<R>());
  }
  std::uint64_t seen = 0;
  // The generic value keeps its keys sorted, so members are taken in ascending key order.
  for (const auto& [key, value] : v.items()) {
    const int index = find_field<R>(key);
    if (index < 0) continue;
    seen |= std::uint64_t{1} << index;
    if (!with_field<R>(index, [&](const auto& f) { return arg_field(r, f, value, out.*(f.member)); }))
      return false;
  }
  if (const int missing = first_missing<R>(seen); missing >= 0)
    return r.fail(missing_field_text(key_at<R>(missing)));
  return true;
}

// ======================= writing =======================

void write_escaped(std::string& out, std::string_view text);
void write_float(std::string& out, double value);
void write_json(std::string& out, const nlohmann::json& v, int level);
void newline(std::string& out, int level);

// level < 0: compact; otherwise the indentation level of the value being written.
struct Writer {
  std::string& out;
  int level;
  bool pretty() const { return level >= 0; }
  Writer inner() const { return Writer{out, pretty() ? level + 1 : -1}; }
};

inline void write_value(Writer w, const std::string& v) {
  write_escaped(w.out, v);
}
inline void write_value(Writer w, std::string_view v) {
  write_escaped(w.out, v);
}
inline void write_value(Writer w, const char* v) {
  write_escaped(w.out, v);
}
inline void write_value(Writer w, bool v) {
  w.out += v ? "true" : "false";
}
inline void write_value(Writer w, const nlohmann::json& v) {
  write_json(w.out, v, w.level);
}

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
void write_value(Writer w, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, r.ptr);
}

template <class T>
void write_value(Writer w, const std::optional<T>& v);
template <class T>
void write_value(Writer w, const std::vector<T>& v);
template <Record R>
void write_value(Writer w, const R& v);

template <class T>
void write_value(Writer w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.out += "null";
  }
}

template <class T>
void write_value(Writer w, const std::vector<T>& v) {
  if (v.empty()) {
    w.out += "[]";
    return;
  }
  w.out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) w.out += ',';
    first = false;
    if (w.pretty()) newline(w.out, w.level + 1);
    write_value(w.inner(), e);
  }
  if (w.pretty()) newline(w.out, w.level);
  w.out += ']';
}

// Whether a member is written at all: a missing keep_absent key, and none in a request body,
// are left out.
template <class R, class F, class M>
bool is_written(const F&, const M& m) {
  if constexpr (F::reading == Reading::keep_absent || (is_optional<M>::value && omits_none<R>())) {
    return m.has_value();
  }
  return true;
}

template <Record R>
void write_value(Writer w, const R& v) {
  bool first = true;
  w.out += '{';
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&](const auto& f) {
      const auto& m = v.*(f.member);
      if (!is_written<R>(f, m)) return;
      if (!first) w.out += ',';
      first = false;
      if (w.pretty()) newline(w.out, w.level + 1);
      write_escaped(w.out, f.key);
      w.out += w.pretty() ? ": " : ":";
      write_value(w.inner(), m);
    };
    (one(std::get<I>(Table<R>::fields)), ...);
  }(std::make_index_sequence<Table<R>::size>{});
  if (w.pretty() && !first) newline(w.out, w.level);
  w.out += '}';
}

// ======================= generic values =======================

inline nlohmann::json value_of(const std::string& v) {
  return v;
}
inline nlohmann::json value_of(bool v) {
  return v;
}
inline nlohmann::json value_of(const nlohmann::json& v) {
  return v;
}
template <std::integral T>
  requires(!std::is_same_v<T, bool>)
nlohmann::json value_of(T v) {
  return v;
}
template <class T>
nlohmann::json value_of(const std::optional<T>& v);
template <class T>
nlohmann::json value_of(const std::vector<T>& v);
template <Record R>
nlohmann::json value_of(const R& v);

template <class T>
nlohmann::json value_of(const std::optional<T>& v) {
  return v ? value_of(*v) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json value_of(const std::vector<T>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : v) a.push_back(value_of(e));
  return a;
}

template <Record R>
nlohmann::json value_of(const R& v) {
  nlohmann::json o = nlohmann::json::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if (is_written<R>(f, m)) o[std::string(f.key)] = value_of(m);
            }(),
            ...);
      },
      Table<R>::fields);
  return o;
}

}  // namespace qm::wire::detail

namespace qm::wire {

template <class T>
Result<T> read_document(std::string_view bytes) {
  detail::DocReader r(bytes);
  T value{};
  r.skip_ws();
  bool ok = detail::read_into(r, value);
  if (ok) {
    r.skip_ws();
    if (!r.at_end()) ok = r.fail_peek("trailing characters");
  }
  if (!ok) return fail(r.error_with_position());
  return value;
}

template <class T>
Result<T> read_arg(const nlohmann::json& value) {
  detail::ArgReader r;
  T out{};
  if (!detail::arg_into(r, value, out)) return fail(std::move(r.error));
  return out;
}

template <class T>
void append_compact(std::string& out, const T& value) {
  detail::write_value(detail::Writer{out, -1}, value);
}

template <class T>
std::string write_compact(const T& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

template <class T>
std::string write_indented(const T& value) {
  std::string out;
  detail::write_value(detail::Writer{out, 0}, value);
  return out;
}

template <class T>
nlohmann::json to_value(const T& value) {
  return detail::value_of(value);
}

}  // namespace qm::wire
