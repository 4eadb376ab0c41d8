#pragma once
// A URL as libcurl reads it, so that what a check looks at is what a transfer will use.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

class Url {
 public:
  // An absolute URL of any scheme (so that a caller can refuse one by name); none when it does
  // not parse.
  static std::optional<Url> parse(std::string_view text);
  // `reference` resolved against this URL, as a Location header is; none when it does not parse.
  std::optional<Url> resolve(std::string_view reference) const;

  std::string scheme() const;  // lower case
  // The host as written, "" when there is none; an IPv6 literal comes in brackets in its
  // canonical (RFC 5952) form, so that every spelling of one address compares equal.
  std::string host() const;
  // The port given, else the scheme's default; 0 when neither is known.
  int port() const;
  std::string path() const;
  std::string to_string() const;

 private:
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  explicit Url(CURLU* handle) : u_(handle) {}
  std::unique_ptr<CURLU, Free> u_;
};

// A host name that holds characters beyond ASCII as the browser maps it before it looks it up
// (IDNA in its nontransitional form, UTS #46): full-width and circled digits become digits,
// full-width letters and stops become ASCII, other labels become their "xn--" form. None when
// the name is not a valid internationalized one. An ASCII name comes back as it is.
std::optional<std::string> domain_to_ascii(std::string_view host);

// The hosts plain HTTP may go to: this machine's loopback, as 127.0.0.1, localhost or [::1].
bool may_use_plain_http(std::string_view host);

}  // namespace qm::net
