// Feeds arbitrary bytes to the strict reader: as the largest record, as a generic value, and
// back through the writers. Nothing may crash, leak or run away on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/json.h"
#include "wire/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto b = qm::wire::read_document<qm::wire::Bootstrap>(bytes)) {
    const auto text = qm::wire::write_compact(*b);
    auto again = qm::wire::read_document<qm::wire::Bootstrap>(text);
    if (!again || !(*again == *b)) __builtin_trap();
  }
  (void)qm::wire::read_document<qm::wire::TaskSearchResponse>(bytes);
  if (auto v = qm::wire::read_value(bytes)) {
    (void)qm::wire::write_indented(*v);
    const auto text = qm::wire::write_compact(*v);
    if (!qm::wire::read_value(text)) __builtin_trap();
    (void)qm::wire::read_arg<qm::wire::Bootstrap>(*v);
  }
  return 0;
}
