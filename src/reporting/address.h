#pragma once
// The reporting address, which names the service, the project and the key that sends to it.
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::reporting {

// The reporting address: {scheme}://{public_key}[:{secret}]@{host}[:{port}]{path}/{project_id}
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;
  std::string host;
  int port = 0;      // 0: the scheme's default
  std::string path;  // prefix before the project id, "" or "/prefix"
  std::string project_id;

  static Result<Dsn> parse(std::string_view text);
  std::string to_string() const;
  std::string envelope_url() const;  // .../api/{project_id}/envelope/
  std::string auth_header() const;   // value of X-Sentry-Auth
};

// The built-in reporting address (a build setting; empty when the build names none).
std::string_view built_in_dsn();

}  // namespace qm::reporting
