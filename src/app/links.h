#pragma once
// The checks and URL building of the link and dashboard commands, free of any window system.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::app {

// The text to hand to the opener: `url` trimmed, once it parses as an absolute http or https
// URL (WHATWG rules) whose host, trailing dots aside, contains a dot and is not this computer
// (localhost and its subdomains, 127.0.0.0/8 and 0.0.0.0/8 in any IPv4 spelling), and it holds no control,
// white-space, direction or line-separator character (which parsers drop or read apart, so the opener would
// be handed another link than the one checked). Fails with "invalid url", "unsupported url scheme" or
// "invalid url host".
Result<std::string> checked_link(std::string_view url);

// `base` without its trailing slashes, "/", and `path` (default "/") without its leading ones.
std::string dashboard_url(std::string_view base, std::optional<std::string_view> path);

// The scheme, host and port of an http(s) URL, normalised ("https://app.example.com:8443");
// none when it is not one.
std::optional<std::string> web_origin(std::string_view url);

}  // namespace qm::app
