#pragma once
// What never leaves the machine in a report: passwords, tokens, codes, cookies and the like.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::reporting {

// What stands in place of every secret that is left out.
inline constexpr std::string_view kFiltered = "[Filtered]";

// Replaces the values of secret keys (password, token, authorization code, cookie, ...) with
// "[Filtered]" anywhere in a JSON tree, and the secrets inside its texts as scrub_text does.
void scrub_secrets(nlohmann::json& value);
bool is_secret_key(std::string_view key);
// Any text (a log line, a URL, a header or a JSON text written out) with every secret it holds
// replaced by "[Filtered]": the values of secret keys, bearer tokens, JSON Web Tokens and the
// password of a URL.
std::string scrub_text(std::string_view text);

// A logged text is kept and scrubbed only as far as it can be shown (log lines cut a value at
// 2 KiB): the rest is left out first, with a note of how much, at a place where no secret can
// have been cut in two.
inline constexpr std::size_t kMaxScrubbedValue = 16 * 1024;
std::string cap_logged(std::string_view text);
// scrub_text of cap_logged.
std::string scrub_logged(std::string_view text);

}  // namespace qm::reporting
