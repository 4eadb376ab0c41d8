#pragma once
#include <string>
#include <string_view>

#include "wire/json.h"

namespace qm::wire::test {

// The compact form of what a document reads as, or "ERR " and the failure text.
template <class T>
std::string read_then_write(std::string_view bytes) {
  auto r = read_document<T>(bytes);
  if (!r) return "ERR " + r.error().text();
  return write_compact(*r);
}

// The same for an IPC argument given as JSON text (parsed into a generic value first).
template <class T>
std::string arg_then_write(std::string_view json_text) {
  auto v = read_value(json_text);
  if (!v) return "BAD TEST INPUT " + v.error().text();
  auto r = read_arg<T>(*v);
  if (!r) return "ERR " + r.error().text();
  return write_compact(*r);
}

using Reader = std::string (*)(std::string_view);

struct Case {
  const char* name;
  Reader read;
  std::string input;
  std::string expected;
};

// A failure's text without its position suffix.
inline std::string bare(std::string text) {
  const auto at = text.rfind(" at line ");
  if (at != std::string::npos) text.resize(at);
  return text;
}

inline std::string case_name(const Case& c) {
  return c.name;
}

}  // namespace qm::wire::test
