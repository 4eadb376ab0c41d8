#pragma once
// The strict JSON reader and the two writers shared by every record.
//
// A record is a plain struct that declares its JSON form once:
//
//   struct TaskRef {
//     std::string id;
//     std::optional<std::string> title;
//     static constexpr std::string_view wire_name = "TaskRef";   // "struct TaskRef" in failures
//     static constexpr auto fields() {
//       return std::tuple{wire::required("id", &TaskRef::id), wire::optional("title", &TaskRef::title)};
//     }
//   };
//
// Optional settings of a record (static constexpr bool members):
//   omit_none       an optional member without a value is left out when writing (request bodies);
//                   otherwise it is written as null (IPC results, files);
//   reads_sequence  the record may also be given as an array of its values in declaration order.
//
// Member types: std::string, bool, std::uint32_t, std::uint64_t, std::int64_t, records,
// std::vector<T>, std::optional<T> and nlohmann::json (any value, objects with sorted keys).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qm::wire {

// How a declared key is read.
enum class Reading : std::uint8_t {
  required,     // missing: "missing field `k`"; null: wrong type
  optional,     // missing or null: none (std::optional member)
  defaulted,    // missing: the member's initial value; null: wrong type
  keep_absent,  // std::optional<std::optional<T>>: missing stays apart from null, and is not written
};

template <class R, class M, Reading K>
struct Field {
  static constexpr Reading reading = K;
  std::string_view key;
  M R::*member;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A member that keeps a missing key apart from null: the outer optional is empty when the key
// was missing, the inner one when it was null.
template <class T>
using MaybeAbsent = std::optional<std::optional<T>>;

template <class R, class M>
constexpr Field<R, M, Reading::required> required(std::string_view key, M R::*member) {
  return {key, member};
}
template <class R, class M>
constexpr Field<R, M, Reading::optional> optional(std::string_view key, M R::*member) {
  static_assert(is_optional<M>::value, "an optional key needs a std::optional member");
  return {key, member};
}
// The default is the value the member has in a value-initialised record.
template <class R, class M>
constexpr Field<R, M, Reading::defaulted> defaulted(std::string_view key, M R::*member) {
  return {key, member};
}
template <class R, class T>
constexpr Field<R, MaybeAbsent<T>, Reading::keep_absent> keep_absent(std::string_view key,
                                                                     MaybeAbsent<T> R::*member) {
  return {key, member};
}

template <class R>
concept Record = requires {
  { R::wire_name } -> std::convertible_to<std::string_view>;
  R::fields();
};

// Reads one complete document (a reply body, the settings file): exactly one value of type T,
// surrounded only by whitespace. Failures end in " at line {} column {}".
template <class T>
Result<T> read_document(std::string_view bytes);

// Reads a generic value from bytes by the same strict rules (depth limit 127).
Result<nlohmann::json> read_value(std::string_view bytes);

// Reads an IPC argument from the value the page sent; failures carry no position.
template <class T>
Result<T> read_arg(const nlohmann::json& value);

// Compact JSON: record keys in declaration order, generic-value keys in ascending byte order.
template <class T>
std::string write_compact(const T& value);
template <class T>
void append_compact(std::string& out, const T& value);

// Indented by two spaces, one member or element a line, no line feed at the end.
template <class T>
std::string write_indented(const T& value);

// A record turned into a generic value (keys then sorted); none becomes null as in IPC results.
template <class T>
nlohmann::json to_value(const T& value);

}  // namespace qm::wire

#include "wire/detail/impl.h"
