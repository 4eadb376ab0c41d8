#pragma once
// Query strings of the product API's GET requests (application/x-www-form-urlencoded).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::wire {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// ASCII letters, digits and "*-._" stay; a space becomes "+"; every other byte "%XX".
std::string form_urlencode(std::string_view text);

// "k=v&k2=v2" in the given order, without the leading "?"; empty for no pairs.
std::string query_string(const QueryPairs& pairs);

}  // namespace qm::wire
