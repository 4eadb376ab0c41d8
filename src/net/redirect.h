#pragma once
// The redirects our clients follow, each by itself (libcurl's own following is off) so that its
// checks hold for every hop.
#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace qm::net {

// Redirects followed in a row before the transfer fails.
inline constexpr unsigned kMaxRedirects = 10;

constexpr bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a hop from `from` to `to` must not be taken: to a scheme other than http(s), or from https
// down to http. None when it may. (The updater holds every hop to its own address rule instead.)
inline std::optional<std::string_view> refused_hop(const Url& from, const Url& to) {
  const std::string next = to.scheme();
  if (next != "http" && next != "https") return "redirect to a URL that is not http or https";
  if (from.scheme() == "https" && next == "http") return "redirect from https to http refused";
  return std::nullopt;
}

}  // namespace qm::net
