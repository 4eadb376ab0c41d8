#pragma once
// What reached the loopback ingest, read back as envelopes.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mock_service.h"
#include "reporting/client.h"
#include "reporting/envelope.h"

namespace qm::test {

inline constexpr const char* kIngestPath = "/api/1/envelope/";

inline std::string ingest_dsn(const mock::MockService& mock) {
  return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(mock.port()) + "/1";
}

inline reporting::ClientOptions ingest_options(const mock::MockService& mock) {
  reporting::ClientOptions o;
  o.dsn = ingest_dsn(mock);
  o.release = reporting::release_name();
  return o;
}

inline std::vector<reporting::Envelope> envelopes(const mock::MockService& mock) {
  std::vector<reporting::Envelope> out;
  for (const auto& r : mock.requests(kIngestPath))
    if (auto env = reporting::Envelope::parse(r.body)) out.push_back(std::move(*env));
  return out;
}

// Payloads (as JSON) of every item of `type`, in arrival order.
inline std::vector<nlohmann::json> payloads(const mock::MockService& mock, std::string_view type) {
  std::vector<nlohmann::json> out;
  for (const auto& env : envelopes(mock))
    for (const auto& item : env.items)
      if (item.type() == type) out.push_back(nlohmann::json::parse(item.payload));
  return out;
}

}  // namespace qm::test
