#include "app/links.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/text.h"
#include "net/url.h"

namespace qm::app {
namespace {

// Just enough of the WHATWG URL parser for absolute URLs: scheme, and for special schemes the
// authority with its host normalised (lower case, IPv4 forms; IPv6 literals through libcurl) and
// its port.
struct ParsedUrl {
  std::string scheme;
  bool has_host = false;
  std::string host;  // serialized form
  std::optional<uint16_t> port;
};

enum class ParseError { Invalid };

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return text::hex_value(c) >= 0;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. None when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c))
      d = text::hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // already out of any range
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The "ends in a number" test of the standard: the last non-empty label is all digits or a
// 0x-hex number.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// An IPv6 literal, brackets included, as libcurl reads it, in its canonical form. A zone
// ("%25eth0") belongs to a link-local socket address, never to a web address.
std::optional<std::string> parse_ipv6(std::string_view bracketed) {
  if (bracketed.find('%') != std::string_view::npos) return std::nullopt;
  const auto url = net::Url::parse("http://" + std::string(bracketed) + "/");
  if (!url) return std::nullopt;
  std::string host = url->host();
  if (!host.starts_with('[')) return std::nullopt;
  return host;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
      return true;
    default:
      return false;
  }
}

bool forbidden_host_char(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' ||
         (c != '%' && static_cast<unsigned char>(c) > 0x1F && c != 0x7F &&
          forbidden_domain_char(static_cast<unsigned char>(c)));
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input);
  }
  std::string decoded = text::percent_decode(input);
  // Domain to ASCII as the browser does it, before any rule looks at the name: full-width and
  // circled digits, full-width letters and stops spell the ASCII ones ("１２７.０.０.１" is
  // 127.0.0.1). A name that does not map is refused, as the browser refuses it.
  if (auto ascii = net::domain_to_ascii(decoded))
    decoded = std::move(*ascii);
  else
    return std::nullopt;
  // ASCII is lowered; the ideographic and full-width stops map to ".".
  std::string domain;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(decoded[i]);
    if (i + 2 < decoded.size()) {
      std::string_view three(decoded.data() + i, 3);
      if (three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1") {
        domain.push_back('.');
        i += 2;
        continue;
      }
    }
    domain.push_back(c < 0x80 ? text::ascii_lower(static_cast<char>(c)) : static_cast<char>(c));
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::optional<ParsedUrl> parse_absolute(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return std::nullopt;  // relative: there is no base
  ParsedUrl url;
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(text::ascii_lower(input[k]));
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = is_special(url.scheme);

  if (url.scheme == "file") return url;  // a host is optional there; nothing here reads it
  const auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // an opaque path: always parses
  }

  std::size_t end = 0;
  while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  std::string_view host = authority, port;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[')
      in_brackets = true;
    else if (authority[k] == ']')
      in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }
  if (!port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (value != default_port(url.scheme)) url.port = static_cast<uint16_t>(value);
  }
  if (host.empty()) {
    if (special) return std::nullopt;
    return url;
  }
  if (special) {
    auto parsed = parse_host(host);
    if (!parsed) return std::nullopt;
    url.host = std::move(*parsed);
  } else {
    // An opaque host: only the forbidden host code points are checked.
    for (char c : host)
      if (forbidden_host_char(c)) return std::nullopt;
    url.host = std::string(host);
  }
  url.has_host = true;
  return url;
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// A character that one URL parser drops, another keeps and a third reads as an end: controls,
// white space, direction controls, line separators, and bytes that are not UTF-8. A link that
// holds one is refused rather than opened as text the check did not see the way the browser will.
bool has_unseen_characters(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = text::utf8_decode(s.substr(i), cp);
    if (len == 0 || cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || text::is_unicode_white_space(cp) ||
        text::is_bidi_control(cp) || text::is_line_separator(cp))
      return true;
    i += len;
  }
  return false;
}

// Names and addresses that reach this computer itself, in the form the parser serializes them
// (IPv4 as four decimal parts, whatever spelling the link used). A link to them would hand the
// browser a local service (a printer's admin page, the agent's own sign-in callback). `host` comes
// without its trailing dots, which name the same host.
bool names_this_computer(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const auto dot = host.find('.');
  if (dot == std::string_view::npos ||
      !std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; }))
    return false;
  // 127.0.0.0/8 is loopback; 0.0.0.0/8 reaches the local host on Linux.
  const auto first = host.substr(0, dot);
  return first == "127" || first == "0";
}

}  // namespace

Result<std::string> checked_link(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  if (has_unseen_characters(trimmed)) return fail("invalid url");
  auto parsed = parse_absolute(trimmed);
  if (!parsed) return fail("invalid url");
  if (!is_web_scheme(parsed->scheme)) return fail("unsupported url scheme");
  if (!parsed->has_host) return fail("invalid url host");
  std::string_view host = parsed->host;
  while (host.ends_with('.')) host.remove_suffix(1);
  // An IPv6 literal names no domain, so it is refused like a name without a dot.
  if (host.starts_with('[') || host.find('.') == std::string_view::npos || names_this_computer(host))
    return fail("invalid url host");
  return std::string(trimmed);
}

std::string dashboard_url(std::string_view base, std::optional<std::string_view> path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view p = path.value_or("/");
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += p;
  return out;
}

std::optional<std::string> web_origin(std::string_view url) {
  auto parsed = parse_absolute(url);
  if (!parsed || !is_web_scheme(parsed->scheme) || !parsed->has_host) return std::nullopt;
  std::string origin = parsed->scheme + "://" + parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

}  // namespace qm::app
