#pragma once
// The events the core sends to every page; the pages' contract lists them, so a page listening
// for a name the core never sends fails a test.
#include <array>
#include <string_view>

namespace qm::wire {

// {"online": bool}, on a real change of the online switch.
inline constexpr std::string_view kOnlineChanged = "qm:online-changed";
// null; the tray menu asks the pages to look for an update.
inline constexpr std::string_view kCheckUpdates = "qm:check-updates";

inline constexpr std::array kPageEvents{kOnlineChanged, kCheckUpdates};

}  // namespace qm::wire
