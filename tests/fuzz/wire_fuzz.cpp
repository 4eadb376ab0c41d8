// Feeds arbitrary bytes to the strict reader: as records (object and array forms), as a generic
// value, and back through the writers. Nothing may crash, leak or run away on any input, and what
// is written must read back as the same thing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "wire/json.h"
#include "wire/records.h"

namespace {

// A record that also reads as an array of its values.
struct Settings {
  std::optional<std::string> team_id;
  bool widget_visible = false;
  bool online = true;
  std::optional<std::string> locale;
  static constexpr std::string_view wire_name = "Settings";
  static constexpr bool reads_sequence = true;
  static constexpr auto fields() {
    return std::tuple{qm::wire::optional("team_id", &Settings::team_id),
                      qm::wire::defaulted("widget_visible", &Settings::widget_visible),
                      qm::wire::defaulted("online", &Settings::online),
                      qm::wire::defaulted("locale", &Settings::locale)};
  }
  friend bool operator==(const Settings&, const Settings&) = default;
};

template <class R>
void round_trip(std::string_view bytes) {
  auto r = qm::wire::read_document<R>(bytes);
  if (!r) return;
  auto again = qm::wire::read_document<R>(qm::wire::write_compact(*r));
  if (!again || !(*again == *r)) __builtin_trap();
  auto pretty = qm::wire::read_document<R>(qm::wire::write_indented(*r));
  if (!pretty || !(*pretty == *r)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip<qm::wire::Bootstrap>(bytes);
  round_trip<qm::wire::TaskSearchResponse>(bytes);
  round_trip<qm::wire::LoginResponse>(bytes);
  round_trip<Settings>(bytes);
  if (auto v = qm::wire::read_value(bytes)) {
    const auto text = qm::wire::write_compact(*v);
    auto again = qm::wire::read_value(text);
    if (!again || qm::wire::write_compact(*again) != text) __builtin_trap();
    if (!qm::wire::read_value(qm::wire::write_indented(*v))) __builtin_trap();
    // The same value as an IPC argument.
    (void)qm::wire::read_arg<qm::wire::Bootstrap>(*v);
    (void)qm::wire::read_arg<qm::wire::TaskSearchResult>(*v);
    (void)qm::wire::read_arg<Settings>(*v);
    (void)qm::wire::api_error_code(bytes);
  }
  return 0;
}
