#include "net/url.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace qm::net {
namespace {

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// libcurl keeps an IPv6 literal as written unless its own form is shorter, so two spellings of
// one address can stay apart; the system's conversion gives the one canonical text.
std::string canonical_ipv6(const std::string& bracketed) {
  const std::string inner = bracketed.substr(1, bracketed.size() - 2);
  in6_addr address{};
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, inner.c_str(), &address) != 1 || !inet_ntop(AF_INET6, &address, out, sizeof out))
    return bracketed;
  return "[" + std::string(out) + "]";
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url url(curl_url());
  if (!url.u_) return std::nullopt;
  const std::string t(text);
  if (curl_url_set(url.u_.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  Url url(curl_url_dup(u_.get()));
  if (!url.u_) return std::nullopt;
  const std::string r(reference);
  if (curl_url_set(url.u_.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return url;
}

std::string Url::scheme() const {
  std::string s = part(u_.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Url::host() const {
  std::string h = part(u_.get(), CURLUPART_HOST).value_or("");
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') return canonical_ipv6(h);
  return h;
}

int Url::port() const {
  const auto p = part(u_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!p) return 0;
  int value = 0;
  for (char c : *p) value = value * 10 + (c - '0');
  return value;
}

std::string Url::path() const {
  return part(u_.get(), CURLUPART_PATH).value_or("");
}

std::string Url::to_string() const {
  return part(u_.get(), CURLUPART_URL).value_or("");
}

std::optional<std::string> domain_to_ascii(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(host);
  const std::string input(host);
  char* out = nullptr;
  if (idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
    idn2_free(out);
    return std::nullopt;
  }
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

bool may_use_plain_http(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace qm::net
