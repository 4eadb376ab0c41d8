#pragma once
// One entry of the trail that leads up to an event.
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qm::reporting {

struct Breadcrumb {
  double timestamp = 0;  // seconds since the Unix epoch; 0: now
  std::string type = "default";
  std::string category;
  std::string level = "info";
  std::string message;
  nlohmann::json data = nlohmann::json::object();

  nlohmann::json to_json() const;
  // The service's JSON form (what the browser SDK makes); fails on a non-object or wrong types.
  static Result<Breadcrumb> from_json(const nlohmann::json& value);
};

}  // namespace qm::reporting
