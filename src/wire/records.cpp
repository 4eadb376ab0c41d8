#include "wire/records.h"

namespace qm::wire {

nlohmann::json current_task_value(const std::optional<CurrentTask>& current) {
  if (!current) return nullptr;
  return to_value(*current);
}

namespace {

// The text at error.code / error.message of a failure body, when it is a JSON string.
std::optional<std::string> error_member(std::string_view body, const char* member) {
  auto value = read_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto error = value->find("error");
  if (error == value->end() || !error->is_object()) return std::nullopt;
  const auto text = error->find(member);
  if (text == error->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace

std::optional<std::string> api_error_code(std::string_view body) {
  return error_member(body, "code");
}
std::optional<std::string> api_error_message(std::string_view body) {
  return error_member(body, "message");
}

nlohmann::json locale_body(std::string locale) {
  return nlohmann::json{{"locale", std::move(locale)}};
}

nlohmann::json password_reset_body(std::string email) {
  return nlohmann::json{{"email", std::move(email)}};
}

nlohmann::json supabase_token_body(std::string auth_code, std::string code_verifier) {
  return nlohmann::json{{"auth_code", std::move(auth_code)}, {"code_verifier", std::move(code_verifier)}};
}

}  // namespace qm::wire
