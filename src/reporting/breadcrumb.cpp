#include "reporting/breadcrumb.h"

#include <utility>

#include <fmt/format.h>

namespace qm::reporting {

nlohmann::json Breadcrumb::to_json() const {
  nlohmann::json j = {{"timestamp", timestamp}, {"type", type}, {"level", level}};
  if (!category.empty()) j["category"] = category;
  if (!message.empty()) j["message"] = message;
  if (!data.is_null() && !data.empty()) j["data"] = data;
  return j;
}

Result<Breadcrumb> Breadcrumb::from_json(const nlohmann::json& v) {
  if (!v.is_object()) return qm::fail("breadcrumb: expected an object");
  Breadcrumb b;
  b.timestamp = 0;
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return qm::fail(fmt::format("breadcrumb: `{}` is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] :
       {std::pair{"type", &b.type}, {"category", &b.category}, {"level", &b.level}, {"message", &b.message}})
    TRY(text(key, *out));
  if (auto it = v.find("timestamp"); it != v.end() && !it->is_null()) {
    if (it->is_number())
      b.timestamp = it->get<double>();
    else
      return qm::fail("breadcrumb: `timestamp` is not a number");
  }
  if (auto it = v.find("data"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return qm::fail("breadcrumb: `data` is not an object");
    b.data = *it;
  }
  return b;
}

}  // namespace qm::reporting
