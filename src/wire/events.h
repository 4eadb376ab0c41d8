#pragma once
// The events the core sends to every page, each with the type of its payload; the pages'
// contract lists them, so a page listening for a name the core never sends fails its check.
#include <cstddef>
#include <string_view>
#include <tuple>

#include "wire/json.h"

namespace qm::wire {

// The payload of kOnlineChanged.
struct OnlineChanged {
  bool online = false;

  static constexpr std::string_view wire_name = "OnlineChanged";
  static constexpr auto fields() { return std::tuple{required("online", &OnlineChanged::online)}; }
};

template <class Payload>
struct PageEvent {
  using payload = Payload;
  std::string_view name;
};

// On a real change of the online switch.
inline constexpr PageEvent<OnlineChanged> kOnlineChanged{"qm:online-changed"};
// null; the tray menu asks the pages to look for an update.
inline constexpr PageEvent<std::nullptr_t> kCheckUpdates{"qm:check-updates"};

inline constexpr std::tuple kPageEvents{kOnlineChanged, kCheckUpdates};

}  // namespace qm::wire
