#pragma once
// The native types in the pages' terms (TypeScript), for the contract the pages are checked
// against: a record becomes an interface from its field table, in the form the side that reads
// it meets it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/json.h"

namespace qm::app {

// Who reads the value: the pages (a command's answer, an event's payload: what the core writes)
// or the core (a command's argument: what it accepts).
enum class Reader : std::uint8_t { page, core };

class PageTypes {
 public:
  template <class T>
  std::string of(Reader reader);

  // The interfaces met so far, by name: `{ key: type; … }`.
  const std::map<std::string, std::string, std::less<>>& interfaces() const { return interfaces_; }

 private:
  template <class R>
  std::string record(Reader reader);

  std::map<std::string, std::string, std::less<>> interfaces_;
  // The reader each interface was written for; one the pages read wins, being the stricter.
  std::map<std::string, Reader, std::less<>> readers_;
};

namespace page_types_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class R>
constexpr bool omits_none() {
  if constexpr (requires { R::omit_none; })
    return R::omit_none;
  else
    return false;
}

}  // namespace page_types_detail

template <class T>
std::string PageTypes::of(Reader reader) {
  using namespace page_types_detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_arithmetic_v<T>)
    return "number";
  else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_void_v<T>)
    return "null";
  else if constexpr (std::is_same_v<T, nlohmann::json>)
    return "unknown";
  else if constexpr (wire::is_optional<T>::value)
    return of<typename T::value_type>(reader) + " | null";
  else if constexpr (is_vector<T>::value) {
    const auto element = of<typename T::value_type>(reader);
    return element.find(' ') == std::string::npos ? element + "[]" : "(" + element + ")[]";
  } else if constexpr (wire::Record<T>)
    return record<T>(reader);
  else
    static_assert(sizeof(T) == 0, "no page type for this native type");
}

template <class R>
std::string PageTypes::record(Reader reader) {
  const std::string name(R::wire_name);
  if (auto it = readers_.find(name);
      it != readers_.end() && (it->second == Reader::page || reader == Reader::core))
    return name;
  readers_[name] = reader;
  std::string body = "{\n";
  std::apply(
      [&](auto... field) {
        (
            [&] {
              using F = decltype(field);
              using M = std::remove_cvref_t<decltype(std::declval<R&>().*field.member)>;
              std::string type;
              bool may_be_absent = false;
              if constexpr (F::reading == wire::Reading::keep_absent) {
                type = of<typename M::value_type>(reader);
                may_be_absent = true;
              } else if constexpr (F::reading == wire::Reading::optional) {
                // The core writes none as null (or leaves it out, in a record that omits none)
                // and reads a missing key as none; the pages build such records partly too
                // (fixtures, the member's own row), so either way the key may be left out.
                type = reader == Reader::page && page_types_detail::omits_none<R>()
                           ? of<typename M::value_type>(reader)
                           : of<M>(reader);
                may_be_absent = true;
              } else {
                type = of<M>(reader);
                // A defaulted key is always written, and may be left out by a writer.
                may_be_absent = F::reading == wire::Reading::defaulted && reader == Reader::core;
              }
              body += "  " + std::string(field.key) + (may_be_absent ? "?: " : ": ") + type + ";\n";
            }(),
            ...);
      },
      R::fields());
  body += "}";
  interfaces_[name] = std::move(body);
  return name;
}

}  // namespace qm::app
