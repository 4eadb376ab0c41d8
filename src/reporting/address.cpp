#include "reporting/address.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "reporting/detail/sdk.h"

#ifndef QM_SENTRY_DSN
#define QM_SENTRY_DSN ""
#endif

namespace qm::reporting {

Result<Dsn> Dsn::parse(std::string_view text) {
  Dsn d;
  auto bad = [&](std::string_view why) {
    return qm::fail(fmt::format("invalid reporting address: {}", why));
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  d.scheme = text::ascii_lower(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return bad("scheme is not http or https");
  auto rest = text.substr(sep + 3);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return bad("no public key");
  auto user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  if (d.public_key.empty()) return bad("empty public key");

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no project id");
  auto hostport = rest.substr(0, slash);
  auto path = rest.substr(slash);
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (hostport.empty()) return bad("no host");
  std::string_view host = hostport;
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("bad host");
    host = hostport.substr(0, close + 1);
    hostport = hostport.substr(close + 1);
    if (!hostport.empty() && hostport.front() != ':') return bad("bad host");
  } else {
    auto c = hostport.rfind(':');
    host = hostport.substr(0, c);
    hostport = c == std::string_view::npos ? std::string_view() : hostport.substr(c);
  }
  if (host.empty()) return bad("no host");
  d.host = std::string(host);
  if (!hostport.empty()) {
    auto digits = hostport.substr(1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return bad("bad port");
    d.port = std::stoi(std::string(digits));
    if (d.port == 0 || d.port > 65535) return bad("bad port");
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty() ||
      !std::all_of(d.project_id.begin(), d.project_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad("project id is not a number");
  return d;
}

std::string Dsn::to_string() const {
  std::string out = scheme + "://" + public_key;
  if (!secret_key.empty()) out += ":" + secret_key;
  out += "@" + host;
  if (port) out += fmt::format(":{}", port);
  return out + path + "/" + project_id;
}

std::string Dsn::envelope_url() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", port);
  return out + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
  std::string out = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSdkName,
                                kSdkVersion, public_key);
  if (!secret_key.empty()) out += ", sentry_secret=" + secret_key;
  return out;
}

std::string_view built_in_dsn() {
  return QM_SENTRY_DSN;
}

}  // namespace qm::reporting
