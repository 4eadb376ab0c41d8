#pragma once
// What never leaves the machine in a report: passwords, tokens, codes, cookies and the like.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::reporting {

// Replaces the values of secret keys (password, token, authorization code, cookie, ...) with
// "[Filtered]" anywhere in a JSON tree, and secret query parameters inside URL texts.
void scrub_secrets(nlohmann::json& value);
bool is_secret_key(std::string_view key);
std::string scrub_url(std::string_view text);

}  // namespace qm::reporting
